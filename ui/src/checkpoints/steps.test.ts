import { expect, test } from 'vitest';
import { clockTime, fileStateLabel, undoCount } from './steps';

test('an undo to before step n of five takes back n and every later step', () => {
  expect([2, 5, 1].map((n) => undoCount(5, n))).toEqual([4, 1, 5]);
});

test('clockTime is the local time of day on a 24-hour clock, nothing for 0', () => {
  expect(clockTime(new Date(2025, 5, 1, 3, 4, 5).getTime())).toBe('03:04:05');
  expect(clockTime(new Date(2025, 5, 1, 23, 59, 0).getTime())).toBe('23:59:00');
  expect(clockTime(0)).toBe('');
  expect(clockTime(undefined)).toBe('');
});

test('file states show their labels; an unknown word shows as it is', () => {
  expect(['backed', 'absent', 'unknown', 'moved'].map(fileStateLabel)).toEqual(['有备份', '当时不存在', '没备份到', 'moved']);
});
