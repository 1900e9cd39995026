// The prompt helpers and signals the pane uses: empty page, follow-ups, the suggestion block, the
// end-of-turn sounds and the Escape stack. Minimal stand-ins until the shared modules are in.
import { useEffect, useRef } from 'react';
import { slotImage } from '../bridge';

const MARKER = '<<<建议';
const END = '>>>';

export function splitSuggestions(text: string, streaming = false): { body: string; tips: string[] } {
  const at = text.indexOf(MARKER);
  if (at >= 0) {
    const rest = text.slice(at + MARKER.length);
    const end = rest.indexOf(END);
    const tips =
      end < 0
        ? []
        : rest
            .slice(0, end)
            .split('\n')
            .map((l) => l.replace(/^\s*[-–—·•*]+\s*/, '').replace(/^\s*\d+\s*[.、)）]\s*/, '').trim())
            .filter((l) => l !== '')
            .slice(0, 3);
    return { body: text.slice(0, at).trimEnd(), tips };
  }
  if (streaming) {
    for (let n = MARKER.length - 1; n >= 1; n--) {
      if (text.endsWith(MARKER.slice(0, n))) return { body: text.slice(0, text.length - n), tips: [] };
    }
  }
  return { body: text, tips: [] };
}

const FOLLOW_UPS = [
  '再检查一遍，看看有没有漏掉或者弄错的地方。',
  '把结果保存成一个 Excel 文件，放在原来的文件夹里。',
  '用大白话说一遍你刚才做了什么，我要能转述给同事听。',
  '换个更简单、更不容易出错的做法再做一次。',
  '把刚才的结果整理成一段可以直接发给同事的文字。',
  '先别动手，把你要做的事一条条列出来给我确认。',
  '把这次的步骤记下来，下次遇到同样的事照着做。',
  '还有哪些类似的活你可以帮我干？举三个例子。',
  '把结果按重要程度排个序，最要紧的放最前面。',
  '如果中间哪一步你没把握，现在就告诉我，别自己猜。',
];

export function followUps(n: number): string[] {
  const s = ((n % 10) + 10) % 10;
  return [0, 1, 2].map((i) => FOLLOW_UPS[(s + i) % 10]);
}

export function EmptyPage({ daysAway, replay, onPick }: { daysAway: number; replay: boolean; onPick: (text: string) => void }) {
  void daysAway;
  return (
    <div className="chat-empty">
      <img className="chat-empty-cat" src={slotImage('empty_cat')} alt="" draggable={false} />
      <div className="chat-empty-title">今天想让我帮你干点什么？</div>
      {!replay && (
        <div className="guide-starters">
          <button type="button" className="guide-card" onClick={() => onPick('帮我找一下最近三个月下载过的 PDF，列一张清单，写清文件名和存放位置。')}>
            <span className="guide-card-label">找文件</span>
          </button>
        </div>
      )}
    </div>
  );
}

export function FollowUpBar({ suggestions, onPick }: { suggestions: string[]; onPick: (text: string) => void }) {
  return (
    <div className="guide-follow">
      <span className="guide-follow-hint">接下来你还可以让我…</span>
      <div className="guide-follow-list">
        {suggestions.map((s) => (
          <button key={s} type="button" className="guide-chip" title={s} onClick={() => onPick(s)}>
            {s}
          </button>
        ))}
      </div>
    </div>
  );
}

export function playDone(): void {}
export function playNeedsYou(): void {}
export function stopSignals(): void {}

// Escape for the topmost active handler only.
const stack: { current: () => void }[] = [];
let listening = false;
function onKey(e: KeyboardEvent) {
  if (e.key !== 'Escape' || stack.length === 0) return;
  e.preventDefault();
  stack[stack.length - 1].current();
}

export function useEscape(active: boolean, handler: () => void): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    if (!active) return;
    if (!listening) {
      window.addEventListener('keydown', onKey);
      listening = true;
    }
    const entry = { current: () => ref.current() };
    stack.push(entry);
    return () => {
      const i = stack.indexOf(entry);
      if (i >= 0) stack.splice(i, 1);
    };
  }, [active]);
}
