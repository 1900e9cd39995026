import { describe, expect, it } from 'vitest';
import { cleanKey } from './cleanKey';
import { downloadPercent, megabytes, nextProgress, type DownloadProgress } from './updates';

describe('cleanKey', () => {
  it.each([
    ['plain', 'sk-abc', 'sk-abc'],
    ['curly quotes, space and line break inside', ' “ sk-te st\n” ', 'sk-test'],
    ['runs of mixed quotes at both ends', '`"\'sk-1\'"`', 'sk-1'],
    ['single curly quotes', '‘sk-2’', 'sk-2'],
    ['quotes inside stay', 'sk-"3"x', 'sk-"3"x'],
    ['full-width space and tabs', '\u3000sk-\t4\u3000', 'sk-4'],
    ['only quotes and spaces', ' " " ', ''],
  ])('%s', (_name, text, want) => {
    expect(cleanKey(text)).toBe(want);
  });
});

describe('download progress', () => {
  const start: DownloadProgress = { downloaded: 0, total: null, finished: false };
  it('follows the events', () => {
    let p = nextProgress(start, { event: 'Started', data: { contentLength: 4194304 } });
    p = nextProgress(p, { event: 'Progress', data: { chunkLength: 1048576 } });
    p = nextProgress(p, { event: 'Progress', data: {} });
    expect(p).toEqual({ downloaded: 1048576, total: 4194304, finished: false });
    expect(nextProgress(p, { event: 'Finished' }).finished).toBe(true);
    expect(nextProgress(start, { event: 'Started', data: {} }).total).toBeNull();
  });
  it.each([
    [{ downloaded: 0, total: null, finished: false }, null],
    [{ downloaded: 10, total: 0, finished: false }, null],
    [{ downloaded: 1, total: 3, finished: false }, 33],
    [{ downloaded: 2, total: 3, finished: false }, 67],
    [{ downloaded: 5, total: 4, finished: false }, 100],
  ])('per cent of %j', (p, want) => {
    expect(downloadPercent(p)).toBe(want);
  });
  it.each([
    [0, '0.0'],
    [1048576, '1.0'],
    [1572864, '1.5'],
    [10 * 1048576 + 52429, '10.1'],
  ])('%i bytes in MB', (bytes, want) => {
    expect(megabytes(bytes)).toBe(want);
  });
});
