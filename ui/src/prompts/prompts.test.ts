import { describe, expect, it } from 'vitest';
import { FOLLOW_UPS, followUps } from './followUps';
import { DEFAULT_LINE, DEFAULT_TITLE, greeting } from './greetings';
import { chooseVoice } from './signals';
import { splitSuggestions } from './suggestions';

describe('splitSuggestions', () => {
  const bullets = '建议如下：\n<<<建议\n- 再查一遍\n2) 保存成表格\n\n• 发给同事\n4. 第四条\n>>>';
  it.each([
    ['bullets and numbers, blank line, fourth tip dropped', bullets, false, '建议如下：', ['再查一遍', '保存成表格', '发给同事']],
    ['CR LF lines and a bullet before a number', '好\r\n<<<建议\r\n- 1. 再查一遍\r\n（2）不算编号\r\n>>>', false, '好', ['再查一遍', '（2）不算编号']],
    ['a bullet after a number stays', '<<<建议\n1. - 保存\n>>>', false, '', ['- 保存']],
    ['start marker without end marker: cut, no tips', '答完了\n\n<<<建议\n- 再查', false, '答完了', []],
    ['text after the block is not shown', '前面<<<建议\n- 一\n>>>后面', false, '前面', ['一']],
    ['live text ending in a marker start is held back', '正在写<<<建', true, '正在写', []],
    ['live text ending in "<" is held back', 'a < b <', true, 'a < b ', []],
    ['live text ending in "<<" is held back', '看这里<<', true, '看这里', []],
    ['a finished answer keeps its final "<"', 'a < b <', false, 'a < b <', []],
    ['a finished answer keeps "<<<建"', '结尾<<<建', false, '结尾<<<建', []],
    ['plain text', '只是回答。', false, '只是回答。', []],
  ])('%s', (_name, text, live, body, tips) => {
    expect(splitSuggestions(text, live)).toEqual({ body, tips });
  });
});

describe('followUps', () => {
  it.each([
    [0, [0, 1, 2]],
    [8, [8, 9, 0]],
    [9, [9, 0, 1]],
    [12, [2, 3, 4]],
    [-1, [9, 0, 1]],
  ])('%i bubbles', (n, idx) => {
    expect(followUps(n)).toEqual(idx.map((i) => FOLLOW_UPS[i]));
  });
});

describe('greeting by days away', () => {
  it.each([
    [0, 'empty_cat', DEFAULT_TITLE, DEFAULT_LINE, 0],
    [1, 'mood_sleep', '我数着日子呢', '1 天没来了，我一直趴在这儿等。', 0],
    [2, 'mood_sleep', '我数着日子呢', '2 天没来了，我一直趴在这儿等。', 0],
    [3, 'mood_away', '猫粮都凉了', '3 天没见，我还以为你换软件了。', 0],
    [6, 'mood_away', '猫粮都凉了', '6 天没见，我还以为你换软件了。', 0],
    [7, 'mood_away', '位置我一直留着', '7 天了。你不来，我就守着这个空窗口。', 0.35],
    [29, 'mood_away', '位置我一直留着', '29 天了。你不来，我就守着这个空窗口。', 0.35],
    [30, 'mood_away', '你还记得我家在哪吗', '30 天没回来了。位置一直留着，灰我都擦过好几遍了。', 0.65],
  ])('%i days', (d, slot, title, line, grey) => {
    expect(greeting(d)).toEqual({ slot, title, line, grey });
  });
});

describe('chooseVoice', () => {
  const v = (name: string, lang: string) => ({ name, lang });
  it.each([
    ['exact zh-CN wins over an earlier Chinese voice', [v('en', 'en-US'), v('tw', 'zh-TW'), v('cn', 'zh-CN')], 'cn'],
    ['first Chinese voice without zh-CN', [v('en', 'en-US'), v('hk', 'ZH-hk'), v('tw', 'zh-TW')], 'hk'],
    ['a name saying Chinese counts', [v('en', 'en-US'), v('Google Chinese Female', 'cmn')], 'Google Chinese Female'],
    ['no Chinese voice: the default', [v('en', 'en-US')], null],
    ['no voices at all', [], null],
  ])('%s', (_name, voices, want) => {
    expect(chooseVoice(voices)?.name ?? null).toBe(want);
  });
});
