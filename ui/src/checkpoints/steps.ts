// Small text rules of the change record.

const STATE_LABELS: Record<string, string> = {
  backed: '有备份',
  absent: '当时不存在',
  unknown: '没备份到',
};

// The label of a file's backup state; an unknown word is shown as it is.
export function fileStateLabel(state: string): string {
  return STATE_LABELS[state] ?? state;
}

const two = (n: number) => String(n).padStart(2, '0');

// The local time of day of a wall-clock instant, "HH:MM:SS"; nothing for an absent or zero time.
export function clockTime(ms: number | null | undefined): string {
  if (!ms) return '';
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// How many steps an undo to before step n takes back, of `total` steps numbered 1..total.
export function undoCount(total: number, n: number): number {
  return total - n + 1;
}
