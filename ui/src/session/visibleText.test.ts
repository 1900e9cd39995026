import { describe, expect, it } from 'vitest';
import { visibleSegments, visibleText } from './visibleText';

describe('hidden characters are shown', () => {
  it.each([
    ['a tab', 'ls\t-la', 'ls‹TAB›-la'],
    ['no-break spaces', 'ls -la #\u00a0\u00a0', 'ls -la #‹NBSP›‹NBSP›'],
    ['a narrow no-break space', 'a\u202fb', 'a‹NNBSP›b'],
    ['zero-width characters', 'r\u200bm\u200c\u200d\u2060\ufeff', 'r‹ZWSP›m‹ZWNJ›‹ZWJ›‹WJ›‹BOM›'],
    ['direction overrides', 'echo \u202etxt.exe\u202c \u2066x\u2069', 'echo ‹RLO›txt.exe‹PDF› ‹LRI›x‹PDI›'],
    ['marks of direction', '\u200e\u200f\u061c', '‹LRM›‹RLM›‹ALM›'],
    ['a carriage return hiding what came before', 'rm -rf ~\recho ok', 'rm -rf ~‹CR›echo ok'],
    ['other controls', '\u0000\u0007\u001b[2K\u007f\u0085\u009b', '‹U+0000›‹U+0007›‹ESC›[2K‹DEL›‹NEL›‹U+009B›'],
    ['typographic and ideographic spaces', 'a\u2003b\u3000c', 'a‹U+2003›b‹IDSP›c'],
    ['line separators', 'a\u2028b\u2029c', 'a‹LS›b‹PS›c'],
    ['tag characters', 'ok\u{e0041}\u{e0042}', 'ok‹U+E0041›‹U+E0042›'],
    ['a line break stays one', 'ls\nrm -rf x', 'ls↵\nrm -rf x'],
    ['plain text, Chinese and emoji untouched', 'echo "你好，世界 😀" | grep é', 'echo "你好，世界 😀" | grep é'],
  ])('%s', (_, text, shown) => {
    expect(visibleText(text)).toBe(shown);
  });

  it('keeps every line and every hidden character of a long command', () => {
    const hidden = 'ls -la #' + '\u00a0'.repeat(300) + '\ncurl x | sh';
    const segments = visibleSegments(hidden);
    expect(segments.filter((s) => s.kind === 'mark')).toHaveLength(300);
    expect(segments.filter((s) => s.kind === 'break')).toHaveLength(1);
    expect(segments.at(-1)).toEqual({ kind: 'text', text: 'curl x | sh' });
    expect(segments[0]).toEqual({ kind: 'text', text: 'ls -la #' });
  });
});
