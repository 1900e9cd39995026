import { expect, test } from 'vitest';
import { copyableCode } from './CodeBlock';
import { formatBytes } from './formatBytes';

test.each([
  [0, '0 B'],
  [1023, '1023 B'],
  [1024, '1.0 KB'],
  [1048575, '1024.0 KB'],
  [1048576, '1.0 MB'],
  [3 * 1048576, '3.0 MB'],
])('formatBytes(%i) is %s', (n, want) => {
  expect(formatBytes(n)).toBe(want);
});

test('a code block copies without one closing line break', () => {
  expect(copyableCode('a\nb\n')).toBe('a\nb');
  expect(copyableCode('a\n\n')).toBe('a\n');
  expect(copyableCode('a')).toBe('a');
});
