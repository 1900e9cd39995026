// The change record: the session's file-changing steps, newest first, each file's diff on demand,
// and the way back to before any step.
import { useEffect, useRef, useState } from 'react';
import { checkpointDiff, checkpointList, errorText, type Checkpoint, type CheckpointDiff, type FileState } from '../bridge';
import { useSidePanelEscape } from '../preview/useSidePanelEscape';
import { DiffView } from './DiffView';
import { clockTime, fileStateLabel, undoQuestionTail } from './steps';
import '../preview/preview.css';
import './checkpoints.css';

export interface CheckpointPanelProps {
  skey: string;
  cps: Checkpoint[];
  busy: boolean;
  // Undoes to before step n; resolves when done, rejects with the text to show.
  onUndoTo: (n: number, label: string) => Promise<unknown>;
  onClose: () => void;
}

interface OpenFile {
  n: number;
  rel: string;
}

export function CheckpointPanel({ skey, cps, busy, onUndoTo, onClose }: CheckpointPanelProps) {
  const [open, setOpen] = useState<OpenFile | null>(null);
  const [diff, setDiff] = useState<CheckpointDiff | null>(null);
  const [diffError, setDiffError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [confirmN, setConfirmN] = useState<number | null>(null);
  const [undoing, setUndoing] = useState(false);
  const [undoError, setUndoError] = useState<string | null>(null);
  const openRef = useRef<OpenFile | null>(null);
  const [recorded, setRecorded] = useState<Map<number, FileState[]>>(new Map());
  useSidePanelEscape(onClose);

  // A new step, or steps taken back, make the open diff and a pending question stale.
  const count = cps.length;
  const seenCount = useRef(count);
  useEffect(() => {
    if (seenCount.current === count) return;
    seenCount.current = count;
    openRef.current = null;
    setOpen(null);
    setDiff(null);
    setDiffError(null);
    setLoading(false);
    setConfirmN(null);
  }, [count]);

  // A step added from a live event of an edit or a write names its file without its backup state;
  // the index on disk has it (a file the step created was "absent", not "backed"). Read failures
  // leave the steps as the pane has them.
  useEffect(() => {
    let current = true;
    checkpointList(skey).then(
      (list) => current && setRecorded(new Map((list ?? []).map((c) => [c.n, c.files ?? []]))),
      () => {},
    );
    return () => {
      current = false;
    };
  }, [skey, count]);
  const filesOf = (cp: Checkpoint) => recorded.get(cp.n) ?? cp.files ?? [];

  const toggleFile = (n: number, rel: string) => {
    if (open && open.n === n && open.rel === rel) {
      openRef.current = null;
      setOpen(null);
      setDiff(null);
      return;
    }
    const target = { n, rel };
    openRef.current = target;
    setOpen(target);
    setDiff(null);
    setDiffError(null);
    setLoading(true);
    const still = () => openRef.current === target;
    checkpointDiff(skey, n, rel).then(
      (d) => still() && setDiff(d),
      (e) => still() && setDiffError(errorText(e)),
    ).finally(() => still() && setLoading(false));
  };

  const undo = async (n: number, label: string) => {
    if (undoing || busy) return;
    setUndoing(true);
    setUndoError(null);
    try {
      await onUndoTo(n, label);
      setConfirmN(null);
    } catch (e) {
      setUndoError(errorText(e));
    } finally {
      setUndoing(false);
    }
  };

  const steps = [...cps].reverse();
  return (
    <aside className="pv ck" aria-label="改动记录">
      <div className="pv-head">
        <span className="pv-name">改动记录</span>
        <span className="pv-kind">{count} 步可退</span>
        <span className="pv-head-gap" />
        <button type="button" className="pv-btn pv-x" title="关闭（Esc）" onClick={onClose}>✕</button>
      </div>
      <div className="pv-body ck-body">
        {count === 0 && (
          <div className="pv-hint">
            <div className="pv-hint-title">它还没改过你的文件</div>
            <div className="pv-hint-line">只要它动了工作目录里的东西，这里就会一条一条记下来，随时能退。</div>
          </div>
        )}
        {steps.map((cp) => {
          const fileOpen = open && open.n === cp.n ? open : null;
          return (
            <div className="ck-step" key={cp.n} data-n={cp.n}>
              <div className="ck-step-head">
                <span className="ck-n">#{cp.n}</span>
                <span className="ck-label" title={cp.label}>{cp.label}</span>
                <span className="ck-time">{clockTime(cp.t_ms)}</span>
              </div>
              {cp.kind === 'wide' && cp.note ? <div className="ck-note">⚠️ {cp.note}</div> : null}
              <div className="ck-files">
                {filesOf(cp).map((f) => {
                  const isOpen = !!fileOpen && fileOpen.rel === f.rel;
                  const tip = f.state === 'unknown'
                    ? `${f.rel}\n（这个文件当时没备份下来，撤销会跳过它）`
                    : `${f.rel}\n点一下看这一步改了什么`;
                  return (
                    <button type="button" key={f.rel} className={isOpen ? 'ck-file is-open' : 'ck-file'} title={tip}
                      onClick={() => toggleFile(cp.n, f.rel)}>
                      <span className="ck-rel">{f.rel}</span>
                      {f.state !== '' && <span className={`ck-tag ck-tag-${f.state}`}>{fileStateLabel(f.state)}</span>}
                    </button>
                  );
                })}
              </div>
              {fileOpen && (
                <div className="ck-diff-area">
                  {loading ? <div className="ck-loading">读取中…</div>
                    : diffError ? <div className="ck-err">{diffError}</div>
                    : diff ? <DiffView diff={diff} /> : null}
                </div>
              )}
              <div className="ck-undo">
                {confirmN === cp.n ? (
                  <>
                    <span className="ck-confirm-text">
                      退回第 {cp.n} 步<b>之前</b>：{undoQuestionTail(cps.filter((c) => c.n > cp.n).length)}
                    </span>
                    <button type="button" className="btn btn-mini ck-btn-danger" disabled={undoing || busy}
                      onClick={() => void undo(cp.n, cp.label)}>{undoing ? '退回中…' : '确认退回'}</button>
                    <button type="button" className="btn btn-ghost btn-mini" disabled={undoing}
                      onClick={() => setConfirmN(null)}>算了</button>
                  </>
                ) : (
                  <button type="button" className="btn btn-ghost btn-mini" disabled={busy || undoing}
                    title={busy ? '等它这轮跑完再退回（模型可能正在写同一个文件）' : `把工作目录退回到第 ${cp.n} 步之前`}
                    onClick={() => {
                      setUndoError(null);
                      setConfirmN(cp.n);
                    }}>退回这一步之前</button>
                )}
              </div>
            </div>
          );
        })}
        {undoError && <div className="ck-err ck-undo-err">{undoError}</div>}
      </div>
      <div className="pv-foot">
        <span title="备份放在客户端数据根的 checkpoints 目录里">备份都在本机，撤销不需要联网</span>
      </div>
    </aside>
  );
}
