import { describe, expect, it } from 'vitest';
import { appendRecognised, readAsDataUrls, type BlobReader } from './input';

describe('appendRecognised', () => {
  it.each([
    ['', '你好', '你好'],
    ['写完了。', '再看看', '写完了。再看看'],
    ['文件', '打开', '文件打开'],
    ['open the', 'file', 'open the file'],
    ['数字 3', '个', '数字 3 个'],
    ['好吗？', '行', '好吗？行'],
  ])('%j + %j', (current, heard, want) => expect(appendRecognised(current, heard)).toBe(want));
});

// A reader that answers from a script instead of reading the blob.
function scripted(answers: ({ ok: string } | { fail: string | null })[]): () => BlobReader {
  let i = 0;
  return () => {
    const answer = answers[i++];
    const r: BlobReader = {
      onload: null,
      onerror: null,
      result: null,
      error: null,
      readAsDataURL() {
        queueMicrotask(() => {
          if ('ok' in answer) {
            r.result = answer.ok;
            r.onload?.call(r, {});
          } else {
            r.error = answer.fail === null ? null : { message: answer.fail };
            r.onerror?.call(r, {});
          }
        });
      },
    };
    return r;
  };
}

describe('readAsDataUrls', () => {
  const blobs = [new Blob(['a']), new Blob(['b'])];
  it('answers every picture in clipboard order', async () => {
    await expect(readAsDataUrls(blobs, scripted([{ ok: 'data:a' }, { ok: 'data:b' }]))).resolves.toEqual(['data:a', 'data:b']);
  });
  it.each([
    [{ fail: 'disk gone' }, 'disk gone'],
    [{ fail: null }, '读图失败'],
  ])('one failure keeps none and gives its reason', async (failure, reason) => {
    await expect(readAsDataUrls(blobs, scripted([{ ok: 'data:a' }, failure]))).rejects.toBe(reason);
  });
});
