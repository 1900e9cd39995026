// An answer may end with a block "<<<建议" … ">>>" holding up to three follow-up suggestions, one a
// line. The block is never shown; its lines become the follow-up chips.
import { SUGGESTION_COUNT } from './followUps';

export const SUGGESTION_START = '<<<建议';
export const SUGGESTION_END = '>>>';

export interface SplitText {
  body: string;
  tips: string[];
}

const BULLETS = /^\s*[-\u2013\u2014\u00b7\u2022*]+\s*/;
const NUMBERING = /^\s*[0-9]+\s*[.、)）]\s*/;

// One suggestion line without its bullet and numbering: "- 1. 再查一遍" → "再查一遍".
export function cleanTip(line: string): string {
  return line.replace(BULLETS, '').replace(NUMBERING, '').trim();
}

// Splits an answer into the text to show and its suggestions. `live` says the text is the answer
// still streaming in: only then is a trailing beginning of the start marker ("<<<建", "<<<", "<<",
// "<") held back, so it does not flash up before the rest of the marker arrives. A finished answer
// keeps such an ending: it is part of what the model wrote.
export function splitSuggestions(text: string, live: boolean): SplitText {
  const at = text.indexOf(SUGGESTION_START);
  if (at >= 0) {
    const body = text.slice(0, at).trimEnd();
    const rest = text.slice(at + SUGGESTION_START.length);
    const end = rest.indexOf(SUGGESTION_END);
    if (end < 0) return { body, tips: [] };
    const tips = rest
      .slice(0, end)
      .split(/\r\n|\n|\r/)
      .map(cleanTip)
      .filter((t) => t !== '')
      .slice(0, SUGGESTION_COUNT);
    return { body, tips };
  }
  if (live) {
    const marker = [...SUGGESTION_START];
    for (let n = marker.length - 1; n >= 1; n -= 1) {
      const start = marker.slice(0, n).join('');
      if (text.endsWith(start)) return { body: text.slice(0, text.length - start.length), tips: [] };
    }
  }
  return { body: text, tips: [] };
}
