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

// The tail of the undo question for a step with `later` recorded steps after it: those are named with
// their count; a step with none after it goes back alone.
export function undoQuestionTail(later: number): string {
  return later > 0 ? `这一步、以及它之后的 ${later} 步，全都会退掉。` : '这一步会退掉。';
}
