// Rules of the tab bar and the history rows that need no component.
import type { SessionBackend } from '../bridge';

export interface OpenTab {
  key: string;
  title: string;
  replay?: boolean;
  // The session back end the tab's session runs under; stopping it must use the same one even after
  // the page-wide choice has changed.
  backend: SessionBackend;
}

export type DotState = 'ok' | 'busy' | 'err' | 'wait';

const TITLE_UNITS = 12;

// A title as a tab shows it: white space collapsed and trimmed, cut to 12 UTF-16 units plus "…".
export function tabTitle(text: string): string {
  const t = text.replace(/\s+/g, ' ').trim();
  return t.length > TITLE_UNITS ? `${t.slice(0, TITLE_UNITS)}…` : t;
}

// The key that becomes active when the tab at `index` is closed: the tab that moves into its place,
// else the one before it, else none. `rest` is the list without the closed tab.
export function keyAfterClose(rest: OpenTab[], index: number): string | null {
  return rest[index]?.key ?? rest[index - 1]?.key ?? null;
}

const MINUTE = 60000;
const HOUR = 3600000;
const DAY = 86400000;
const WEEK = 7 * DAY;

// How long ago an instant was, for the history rows; past a week the local calendar date.
export function relativeTime(ms: number | null | undefined, now: number = Date.now()): string {
  if (!ms) return '';
  const d = now - ms;
  if (d < MINUTE) return '刚刚';
  if (d < HOUR) return `${Math.floor(d / MINUTE)} 分钟前`;
  if (d < DAY) return `${Math.floor(d / HOUR)} 小时前`;
  if (d < WEEK) return `${Math.floor(d / DAY)} 天前`;
  const date = new Date(ms);
  return `${date.getMonth() + 1}月${date.getDate()}日`;
}

const DOT_TIPS: Record<DotState, string> = {
  ok: '上一轮正常结束',
  busy: '正在跑',
  err: '上一轮出错了',
  wait: '有操作等你确认',
};

// The tooltip of a history row's dot.
export function rowDotTip(state: string | undefined, custom: boolean): string {
  if (state && state in DOT_TIPS) return DOT_TIPS[state as DotState];
  return custom ? '你改过的名字' : '状态未知（没在当前窗口打开）';
}
