import { expect, test } from 'vitest';
import { clockTime, fileStateLabel, undoQuestionTail } from './steps';

test('the undo question counts only the steps after the chosen one', () => {
  expect([0, 1, 2, 4].map(undoQuestionTail)).toEqual([
    '这一步会退掉。',
    '这一步、以及它之后的 1 步，全都会退掉。',
    '这一步、以及它之后的 2 步，全都会退掉。',
    '这一步、以及它之后的 4 步，全都会退掉。',
  ]);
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
