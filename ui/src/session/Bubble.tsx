// One bubble of the conversation. Memoised on its message: a settled bubble is drawn once and left
// alone while the answer streams in below it.
import { memo } from 'react';
import { MarkdownView } from '../preview';
import { splitSuggestions } from '../prompts';
import { copyableCommand } from './toolCall';
import { ToolCallCard } from './ToolCallCard';
import type { ChatMessage } from './types';
import { timeOfDay } from './viewText';

export interface ReportState {
  busy: boolean;
  reportedId: number | null;
}

interface BubbleProps {
  msg: ChatMessage;
  copied: boolean;
  report?: ReportState; // given to notices that offer a report
  onCopy: (m: ChatMessage) => void;
  onContinue: (id: number) => void;
  onReport: (id: number) => void;
  onPreview: (path: string) => void;
}

function CopyIcon({ done }: { done: boolean }) {
  return done ? (
    <svg width="12" height="12" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M3 8.5l3 3 7-7" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  ) : (
    <svg width="12" height="12" viewBox="0 0 16 16" aria-hidden="true">
      <rect x="5" y="5" width="8.5" height="8.5" rx="1.5" fill="none" stroke="currentColor" strokeWidth="1.4" />
      <path d="M10.5 3.5v-.5A1.5 1.5 0 009 1.5H3A1.5 1.5 0 001.5 3v6A1.5 1.5 0 003 10.5h.5" fill="none" stroke="currentColor" strokeWidth="1.4" />
    </svg>
  );
}

function CopyButton({ label, done, onClick }: { label: string; done: boolean; onClick: () => void }) {
  return (
    <button type="button" className={`chat-copy${done ? ' is-done' : ''}`} title={label} aria-label={label} onClick={onClick}>
      <CopyIcon done={done} />
      {done ? '已复制' : '复制'}
    </button>
  );
}

// The report and "继续" buttons sit a little apart from the text.
const ACTION = { marginLeft: 8 };

function At({ at }: { at?: number }) {
  const t = timeOfDay(at);
  return t === '' ? null : <span className="chat-at">{t}</span>;
}

export const Bubble = memo(function Bubble({ msg, copied, report, onCopy, onContinue, onReport, onPreview }: BubbleProps) {
  const copy = () => onCopy(msg);
  if (msg.role === 'tool') {
    const command = copyableCommand(msg.tool);
    return (
      <div className="chat-msg-wrap chat-msg-wrap-tool">
        <div className="chat-msg chat-msg-tool">{msg.tool && <ToolCallCard tool={msg.tool} onPreview={onPreview} />}</div>
        {command.trim() !== '' && <CopyButton label="复制这条命令" done={copied} onClick={copy} />}
      </div>
    );
  }
  if (msg.role === 'assistant') {
    return (
      <div className="chat-msg-wrap">
        <div className="chat-msg chat-msg-assistant">
          <MarkdownView text={splitSuggestions(msg.text, false).body} />
          <At at={msg.at} />
        </div>
        {msg.text.trim() !== '' && <CopyButton label="复制这条回答的全文" done={copied} onClick={copy} />}
      </div>
    );
  }
  const reportLabel = report ? (report.busy ? '上报中…' : report.reportedId === msg.id ? '已上报 ✓' : '报告给老师') : null;
  return (
    <div className={`chat-msg-wrap chat-msg-wrap-${msg.role}`}>
      <div className={`chat-msg chat-msg-${msg.role}`}>
        {msg.images && msg.images.length > 0 && (
          <div className="chat-msg-imgs">
            {msg.images.map((src, i) => (
              <img key={i} src={src} alt={`第 ${i + 1} 张图`} />
            ))}
          </div>
        )}
        {msg.text !== '' && <div className="chat-msg-text">{msg.text}</div>}
        <At at={msg.at} />
        {reportLabel !== null && (
          <button type="button" className="btn btn-ghost btn-mini" style={ACTION} disabled={report?.busy} onClick={() => onReport(msg.id)}>
            {reportLabel}
          </button>
        )}
        {msg.resumable && (
          <button type="button" className="btn btn-ghost btn-mini" style={ACTION} onClick={() => onContinue(msg.id)}>
            继续
          </button>
        )}
        {msg.pending && <span className="chat-pending">排队中…</span>}
      </div>
      {msg.text.trim() !== '' && <CopyButton label="复制这条消息" done={copied} onClick={copy} />}
    </div>
  );
});
