// Small text rules of the pane: clock time of a bubble, token counts and the cost badge.
import type { TurnStats } from './types';

const pad2 = (n: number) => String(n).padStart(2, '0');

// Local 24-hour "HH:MM"; no time for an absent or zero stamp.
export function timeOfDay(ms: number | null | undefined): string {
  if (!ms || typeof ms !== 'number' || !Number.isFinite(ms)) return '';
  const d = new Date(ms);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

export function tokenText(n: unknown): string {
  if (typeof n !== 'number' || !Number.isFinite(n)) return '?';
  if (n < 1000) return String(n);
  if (n < 100000) return `${(n / 1000).toFixed(1)}k`;
  return `${(n / 10000).toFixed(1)}万`;
}

const NO_PRICE_TIP =
  '这个模型不在内置价目表里，也没有填单价。去「设置」里填上你实际的每百万 token 单价，这里就能算了。';
const ESTIMATE_TIP = '⚠️ 这是估算，不是账单 —— token 数是接口报的（精确），钱是按单价算的。';

export function costBadge(stats: TurnStats): { text: string; tip: string } {
  if (stats.costCny === null) return { text: '费用：—', tip: NO_PRICE_TIP };
  const amount = stats.costCny < 0.1 ? stats.costCny.toFixed(3) : stats.costCny.toFixed(2);
  const source =
    stats.costSource === 'userset'
      ? '按你在设置里填的单价算的'
      : stats.costSource === 'builtin'
        ? '按内置参考价算的（可能和你实际拿到的价不一样）'
        : '这个模型不在价目表里，按通用参考价估的（只保证数量级对）';
  const currency =
    stats.costCurrency === 'cny'
      ? '这个模型的价目本来就是人民币，没有折算。'
      : `按 1 美元 ≈ ${String(stats.usdToCny)} 元折算（固定汇率，不是实时价）。`;
  return {
    text: `约 ¥${amount}${stats.costSource === 'userset' ? '' : '*'}`,
    tip: `${source}。\n${currency}\n\n${ESTIMATE_TIP}`,
  };
}

// The head's first two figures: time and first-token delay, then the token counts.
export function headFigures(stats: TurnStats): { time: string; tokens: string } {
  const comp = stats.compactions > 0 ? ` · 压缩×${stats.compactions}` : '';
  return {
    time: `${(stats.durationMs / 1000).toFixed(1)}s · 首字 ${(stats.ttftMs / 1000).toFixed(1)}s${comp}`,
    tokens: `${tokenText(stats.inTokens)}↑ ${tokenText(stats.outTokens)}↓`,
  };
}
