import { describe, expect, test } from 'vitest';
import { keyAfterClose, relativeTime, rowDotTip, tabTitle, type OpenTab } from './tabs';

describe('tabTitle', () => {
  test.each([
    ['thirteen characters are cut to twelve and an ellipsis', '一二三四五六七八九十甲乙丙', '一二三四五六七八九十甲乙…'],
    ['twelve characters stay whole', '一二三四五六七八九十甲乙', '一二三四五六七八九十甲乙'],
    ['line breaks and runs of spaces collapse, the ends are trimmed', '  修一下\n\n  登录   页 \t', '修一下 登录 页'],
    ['the cut counts UTF-16 units after collapsing', 'ab   cd  ef gh ij kl', 'ab cd ef gh …'],
    ['white space only is empty', ' \n\t ', ''],
  ])('%s', (_name, input, want) => {
    expect(tabTitle(input)).toBe(want);
  });
});

describe('relativeTime', () => {
  const now = new Date(2025, 2, 10, 12, 0, 0).getTime();
  test.each([
    ['59,999 ms ago', now - 59999, '刚刚'],
    ['60,000 ms ago', now - 60000, '1 分钟前'],
    ['59 minutes', now - 59 * 60000 - 59999, '59 分钟前'],
    ['one hour', now - 3600000, '1 小时前'],
    ['6 days 23 hours', now - (6 * 24 + 23) * 3600000, '6 天前'],
    ['exactly 7 days: the calendar date', now - 7 * 86400000, '3月3日'],
    ['in the future', now + 5000, '刚刚'],
    ['zero', 0, ''],
  ])('%s', (_name, ms, want) => {
    expect(relativeTime(ms, now)).toBe(want);
  });

  test('dates carry no leading zeros and no year', () => {
    expect(relativeTime(new Date(2024, 0, 5, 8).getTime(), now)).toBe('1月5日');
  });
});

describe('keyAfterClose', () => {
  const tabs = (...keys: string[]): OpenTab[] => keys.map((key) => ({ key, title: key, backend: 'native' }));
  test.each([
    ['the middle of three: its right neighbour', tabs('a', 'c'), 1, 'c'],
    ['the last of three: its left neighbour', tabs('a', 'b'), 2, 'b'],
    ['the first of two: the new first', tabs('b'), 0, 'b'],
    ['the only tab: none', tabs(), 0, null],
  ])('%s', (_name, rest, index, want) => {
    expect(keyAfterClose(rest, index)).toBe(want);
  });
});

test('history dot tooltips: known states, else whether the title is the user\'s', () => {
  expect(rowDotTip('wait', false)).toBe('有操作等你确认');
  expect(rowDotTip('busy', true)).toBe('正在跑');
  expect(rowDotTip(undefined, true)).toBe('你改过的名字');
  expect(rowDotTip(undefined, false)).toBe('状态未知（没在当前窗口打开）');
});
