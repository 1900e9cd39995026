// One file's change in one step, as checkpoint_diff computed it: its lines and numbers are drawn as
// they come, nothing is compared here.
import type { CheckpointDiff, DiffLine } from '../bridge';
import { formatBytes } from '../preview/formatBytes';
import { MarkdownView } from '../preview/MarkdownView';

function lineClass(tag: string): string {
  if (tag === '+') return 'ck-line ck-line-add';
  if (tag === '-') return 'ck-line ck-line-del';
  return 'ck-line ck-line-ctx';
}

const num = (n: number | null | undefined) => (n ? String(n) : '');

function Line({ line }: { line: DiffLine }) {
  return (
    <div className={lineClass(line.tag)}>
      <span className="ck-no">{num(line.old_no)}</span>
      <span className="ck-no">{num(line.new_no)}</span>
      <span className="ck-mark">{line.tag === ' ' ? ' ' : line.tag}</span>
      <span className="ck-text">{line.text === '' ? ' ' : line.text}</span>
    </div>
  );
}

export function DiffView({ diff }: { diff: CheckpointDiff }) {
  if (diff.status !== 'ok') {
    return (
      <div className="ck-diff-hint">
        <div className="ck-diff-hint-title">这一步的对比看不了</div>
        <div className="ck-diff-hint-line">{diff.message || `（${diff.status}）`}</div>
      </div>
    );
  }
  if (diff.added === 0 && diff.removed === 0) {
    return (
      <div className="ck-diff-hint">
        <div className="ck-diff-hint-title">内容和改之前一样</div>
        <div className="ck-diff-hint-line">它这一步写了这个文件，但写进去的内容和原来没差别。</div>
      </div>
    );
  }
  return (
    <div className="ck-diff">
      {/* The back end marks the key words of its remark in Markdown bold. */}
      {diff.message && <div className="ck-diff-note"><MarkdownView text={diff.message} /></div>}
      <div className="ck-stats">
        <span className="ck-add">+{diff.added}</span>
        <span className="ck-del">−{diff.removed}</span>
        <span className="ck-bytes">{formatBytes(diff.old_bytes)} → {formatBytes(diff.new_bytes)}</span>
      </div>
      <div className="ck-lines">
        {(diff.lines ?? []).map((l, i) => <Line key={i} line={l} />)}
      </div>
    </div>
  );
}
