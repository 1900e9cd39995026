// A pasted key as one unbroken token: white space trimmed, quotes around it dropped, and every white
// space left inside it (line breaks from a copied block, stray spaces) removed.
const QUOTES = '"\'`\u201c\u201d\u2018\u2019';
const LEADING = new RegExp(`^[${QUOTES}]+`);
const TRAILING = new RegExp(`[${QUOTES}]+$`);

export function cleanKey(text: string): string {
  return text.trim().replace(LEADING, '').replace(TRAILING, '').replace(/\s+/gu, '');
}
