// Helpers of the input area that need no component: recognised speech joined to the typed text,
// and pasted pictures read as data URLs.

const NO_SPACE_AFTER = new Set(['，', '。', '！', '？', '；', '：']);

// Recognised text goes straight after Chinese text and closing punctuation, after a space otherwise.
export function appendRecognised(current: string, heard: string): string {
  if (current === '') return heard;
  const last = current[current.length - 1];
  const code = last.charCodeAt(0);
  const cjk = code >= 0x4e00 && code <= 0x9fa5;
  return cjk || NO_SPACE_AFTER.has(last) ? current + heard : `${current} ${heard}`;
}

export interface BlobReader {
  readAsDataURL(blob: Blob): void;
  onload: ((this: unknown, ev: unknown) => unknown) | null;
  onerror: ((this: unknown, ev: unknown) => unknown) | null;
  result: unknown;
  error: { message?: string } | null;
}

function readOne(blob: Blob, makeReader: () => BlobReader): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = makeReader();
    r.onload = () => (typeof r.result === 'string' ? resolve(r.result) : reject('读图失败'));
    r.onerror = () => reject(r.error?.message || '读图失败');
    r.readAsDataURL(blob);
  });
}

// All pictures at once, in clipboard order; any failure rejects with its reason and none is kept.
export function readAsDataUrls(
  blobs: readonly Blob[],
  makeReader: () => BlobReader = () => new FileReader() as unknown as BlobReader,
): Promise<string[]> {
  return Promise.all(blobs.map((b) => readOne(b, makeReader)));
}
