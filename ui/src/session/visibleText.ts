// Text the user is asked to approve is shown with nothing hidden: characters that print as nothing,
// as a blank, or that turn the text around (tabs, no-break and zero-width spaces, control and
// direction characters) become visible marks; a line break stays a line break with a mark before it.

export type VisibleSegment =
  | { kind: 'text'; text: string }
  | { kind: 'mark'; mark: string; code: number } // what to print, and the hidden character
  | { kind: 'break' }; // a line feed: the mark "↵", then a new line

const NAMED: Record<number, string> = {
  0x09: 'TAB',
  0x0d: 'CR',
  0x1b: 'ESC',
  0x7f: 'DEL',
  0x85: 'NEL',
  0xa0: 'NBSP',
  0xad: 'SHY',
  0x200b: 'ZWSP',
  0x200c: 'ZWNJ',
  0x200d: 'ZWJ',
  0x200e: 'LRM',
  0x200f: 'RLM',
  0x2028: 'LS',
  0x2029: 'PS',
  0x202a: 'LRE',
  0x202b: 'RLE',
  0x202c: 'PDF',
  0x202d: 'LRO',
  0x202e: 'RLO',
  0x202f: 'NNBSP',
  0x2060: 'WJ',
  0x2066: 'LRI',
  0x2067: 'RLI',
  0x2068: 'FSI',
  0x2069: 'PDI',
  0x061c: 'ALM',
  0x3000: 'IDSP',
  0xfeff: 'BOM',
};

// Characters that show as nothing or as a blank other than the plain space, or steer direction.
export function isHiddenCharacter(code: number): boolean {
  if (code === 0x0a) return false; // handled as a line break
  if (code < 0x20 || (code >= 0x7f && code <= 0xa0)) return true; // C0, DEL, C1, NBSP
  if (code in NAMED) return true;
  return (
    code === 0x034f || // combining grapheme joiner
    code === 0x115f ||
    code === 0x1160 ||
    code === 0x1680 ||
    code === 0x180e ||
    (code >= 0x2000 && code <= 0x200a) || // the typographic spaces
    code === 0x205f ||
    (code >= 0x2061 && code <= 0x2064) ||
    (code >= 0x206a && code <= 0x206f) ||
    code === 0x3164 ||
    (code >= 0xfe00 && code <= 0xfe0f) || // variation selectors
    code === 0xffa0 ||
    (code >= 0xfff9 && code <= 0xfffb) ||
    (code >= 0xe0000 && code <= 0xe007f) || // tag characters
    (code >= 0xe0100 && code <= 0xe01ef)
  );
}

export function markOf(code: number): string {
  const name = NAMED[code];
  if (name) return name;
  return `U+${code.toString(16).toUpperCase().padStart(4, '0')}`;
}

export function visibleSegments(text: string): VisibleSegment[] {
  const out: VisibleSegment[] = [];
  let plain = '';
  const flush = () => {
    if (plain !== '') out.push({ kind: 'text', text: plain });
    plain = '';
  };
  for (const ch of text) {
    const code = ch.codePointAt(0) ?? 0;
    if (code === 0x0a) {
      flush();
      out.push({ kind: 'break' });
    } else if (isHiddenCharacter(code)) {
      flush();
      out.push({ kind: 'mark', mark: markOf(code), code });
    } else {
      plain += ch;
    }
  }
  flush();
  return out;
}

// The same as plain text, for titles and copies: each mark as "‹NAME›", a break as "↵" and a line feed.
export function visibleText(text: string): string {
  return visibleSegments(text)
    .map((s) => (s.kind === 'text' ? s.text : s.kind === 'mark' ? `‹${s.mark}›` : '↵\n'))
    .join('');
}
