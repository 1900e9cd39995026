// Asks the user about one waiting tool call and delivers the answer. Every request gets a dialog of
// its own (the pane keys it by the request's id), so sending state and error start afresh.
import { useEffect, useRef, useState } from 'react';
import { agentApprove, errorText, type ApprovalRequest } from '../bridge';
import { ESCAPE_LEVEL, useEscapeLayer } from '../escape';
import { ToolCallCard } from './ToolCallCard';
import { approvalTitle } from './toolCall';

export function ApprovalDialog({
  request,
  visible,
  onDone,
}: {
  request: ApprovalRequest;
  visible: boolean; // only the shown pane's dialog takes Escape
  onDone: () => void;
}) {
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const busy = useRef(false);
  const alive = useRef(true);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // Focus goes to the dialog itself, never to a button: an Enter meant for the text box must not
  // approve anything.
  useEffect(() => {
    if (visible) box.current?.focus();
  }, [visible]);

  const answer = async (allow: boolean, remember: boolean) => {
    if (busy.current) return;
    busy.current = true;
    setSending(true);
    setError(null);
    try {
      await agentApprove({ id: request.id, allow, remember, tool: request.tool, key: request.key });
      if (alive.current) onDone();
    } catch (e) {
      if (alive.current) {
        setError(errorText(e));
        setSending(false);
      }
    } finally {
      busy.current = false;
    }
  };

  useEscapeLayer(ESCAPE_LEVEL.approval, visible, () => void answer(false, false));

  const level = request.level ?? '';
  const card = { id: request.tool_use_id ?? '', name: request.tool, input: request.input, running: true };
  return (
    <div className="ap-mask">
      <div className="ap" role="dialog" aria-modal="true" aria-labelledby={`ap-title-${request.id}`} tabIndex={-1} ref={box}>
        <div className="ap-head">
          <span className="ap-icon" aria-hidden="true">
            !
          </span>
          <span className="ap-title" id={`ap-title-${request.id}`}>
            {approvalTitle(request.tool, level)}
          </span>
          {level !== '' && (
            <span className={`ap-level lv-${level.toLowerCase()}`} title={`权限档位 ${level}`}>
              {request.level_label || level}
            </span>
          )}
        </div>
        <div className="ap-reason">{request.reason ?? ''}</div>
        <div className="ap-detail">
          <ToolCallCard tool={card} wholeInput />
        </div>
        {error !== null && <div className="ap-err">答复没能送达：{error}</div>}
        <div className="ap-btns">
          <button type="button" className="btn btn-ghost" disabled={sending} onClick={() => void answer(false, false)}>
            拒绝
          </button>
          <button type="button" className="btn btn-ghost" disabled={sending} onClick={() => void answer(true, false)}>
            允许这一次
          </button>
          <button type="button" className="btn btn-primary" disabled={sending} onClick={() => void answer(true, true)}>
            允许，本会话不再问
          </button>
        </div>
        <div className="ap-foot">三分钟内不点，按「拒绝」处理 —— 你走开的时候，沉默不会被当成同意。</div>
      </div>
    </div>
  );
}
