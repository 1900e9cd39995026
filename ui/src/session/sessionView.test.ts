import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SessionEventRecord } from '../bridge';
import {
  addBubble,
  applyApproval,
  applyDelta,
  applyExit,
  applyRecord,
  applyStderr,
  createSessionView,
  dropCliSent,
  isForKey,
  noteCliSent,
  RAW_LIMIT,
  setRunning,
  updateBubble,
} from './sessionView';
import type { SessionView, TurnStats } from './types';
import { costBadge, timeOfDay, tokenText } from './viewText';

const NOW = new Date(2026, 11, 17, 9, 5).getTime();
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

let seq = 1;
function rec(kind: string, raw: unknown, extra: Partial<SessionEventRecord> = {}): SessionEventRecord {
  return { key: 'k', seq: seq++, kind, sub: '', t_ms: 0, ts: 1_700_000_000_000, raw, ...extra };
}
const cliRec = (kind: string, raw: unknown) => rec(kind, raw, { ts: undefined });
const prompt = (text: string | undefined) => rec('prompt', text === undefined ? {} : { text });
const assistant = (...content: unknown[]) => rec('assistant', { message: { role: 'assistant', content } });
const toolResult = (id: string, content: unknown, extra: object = {}) =>
  rec('user', { message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: id, content, ...extra }] } });
const apply = (v: SessionView, ...records: SessionEventRecord[]) => records.reduce((a, r) => applyRecord(a, r), v);
const users = (v: SessionView) => v.messages.filter((m) => m.role === 'user').map((m) => [m.text, !!m.pending]);

describe('prompt records', () => {
  it.each([
    {
      name: 'a pending twin further up is released, the non-pending one after it stays, nothing added',
      build: (v: SessionView) => addBubble(addBubble(v, 'user', 'hi', [], true), 'user', 'hi'),
      prompts: ['hi'],
      want: [['hi', false], ['hi', false]],
    },
    {
      name: 'the same text twice in a row without a pending bubble gives one bubble',
      build: (v: SessionView) => v,
      prompts: ['again', 'again'],
      want: [['again', false]],
    },
    {
      name: 'an answer between two same-text prompts gives two bubbles',
      build: (v: SessionView) => v,
      prompts: ['again', '@answer', 'again'],
      want: [['again', false], ['again', false]],
    },
    {
      name: 'a prompt that reached the session elsewhere is shown',
      build: (v: SessionView) => addBubble(v, 'user', 'mine'),
      prompts: ['from the phone'],
      want: [['mine', false], ['from the phone', false]],
    },
  ])('$name', ({ build, prompts, want }) => {
    let v = build(createSessionView());
    for (const p of prompts) v = applyRecord(v, p === '@answer' ? assistant({ type: 'text', text: 'ok' }) : prompt(p));
    expect(users(v)).toEqual(want);
  });

  it('an empty prompt without a match appends an empty user bubble without time', () => {
    const v = applyRecord(createSessionView(), prompt(undefined));
    expect(v.messages).toEqual([{ id: 0, role: 'user', text: '' }]);
  });

  it('replayed pictures go to a bubble that has none, never replace ones it has', () => {
    let v = addBubble(createSessionView(), 'user', 'look', [], true);
    v = applyRecord(v, prompt('look'), ['data:image/png;base64,AA']);
    expect(v.messages[0].images).toEqual(['data:image/png;base64,AA']);
    v = applyRecord(v, prompt('look'), ['data:image/png;base64,BB']);
    expect(v.messages).toHaveLength(1);
    expect(v.messages[0].images).toEqual(['data:image/png;base64,AA']);
  });
});

describe('assistant records and tool results', () => {
  it('a blank text block with a tool block adds only the card and empties the live buffers', () => {
    let v = applyDelta(applyDelta(createSessionView(), 'text', 'partial'), 'thinking', 'hm');
    v = applyRecord(v, assistant({ type: 'text', text: '  \n' }, { type: 'tool_use', id: 't1', name: 'bash', input: { command: 'ls' } }));
    expect(v.messages.map((m) => m.role)).toEqual(['tool']);
    expect(v.messages[0].tool).toEqual({ id: 't1', name: 'bash', input: { command: 'ls' }, running: true });
    expect([v.liveText, v.liveThinking]).toEqual(['', '']);
  });

  it('reads each block kind and defaults missing tool fields', () => {
    const v = applyRecord(
      createSessionView(),
      assistant({ type: 'thinking', thinking: 'hmm' }, { type: 'text', text: 'hello' }, { type: 'tool_use', input: 'x' }, { type: 'image' }, 'junk'),
    );
    expect(v.messages.map((m) => [m.role, m.text])).toEqual([['thinking', 'hmm'], ['assistant', 'hello'], ['tool', '']]);
    expect(v.messages[2].tool).toEqual({ id: '', name: '未知', input: {}, running: true });
  });

  it('a result fills its card once; later results and levels for it are dropped', () => {
    let v = apply(createSessionView(), assistant({ type: 'tool_use', id: 't1', name: 'read', input: { path: 'a.txt' } }));
    v = applyApproval(v, { id: 'ap1-1', key: 'k', tool: 'read', input: {}, tool_use_id: 't1' });
    expect(v.messages[0].tool?.waiting).toBe(true);
    v = apply(v, rec('tool_level', { tool_use_id: 't1', level: 'L0' }));
    expect(v.messages[0].tool).toMatchObject({ level: 'L0', levelLabel: 'L0' });
    v = apply(v, toolResult('t1', [{ type: 'text', text: ' one ' }, { type: 'image' }, { type: 'text', text: 'two\n' }], { is_error: true }));
    expect(v.messages[0].tool).toMatchObject({ running: false, waiting: false, result: 'one two', isError: true, skipped: false });
    const settled = v.messages[0];
    v = apply(v, toolResult('t1', 'again'), rec('tool_level', { tool_use_id: 't1', level: 'L3', label: '封死' }));
    expect(v.messages[0]).toBe(settled);
  });

  it.each([
    ['write', { file_path: 'a.md' }, 1],
    ['edit', { path: 'a.md', old_string: 'x', new_string: 'y' }, 1],
    ['edit', { file_path: 'a.md', old_string: 'x', new_string: 'y' }, 1],
    ['write', { file_path: 'b.md' }, 0],
    ['edit', { path: 'b.md', old_string: 'x', new_string: 'y' }, 0],
    ['read', { path: 'a.md' }, 0],
  ])('a %s of %o raises the preview reload counter by %i', (name, input, raised) => {
    const call = assistant({ type: 'tool_use', id: 't1', name, input });
    expect(applyRecord(createSessionView(), call, undefined, { previewedPath: 'a.md' }).previewReload).toBe(raised);
  });

  it('keeps the identity of bubbles a record does not touch', () => {
    let v = apply(createSessionView(), assistant({ type: 'text', text: 'first' }));
    const first = v.messages[0];
    v = apply(v, assistant({ type: 'text', text: 'second' }));
    v = applyDelta(v, 'text', 'x');
    expect(v.messages[0]).toBe(first);
  });
});

describe('result, notice, compact and the other kinds', () => {
  it.each([
    { raw: { is_error: true, result: '' }, notice: '本轮出错：' },
    { raw: { is_error: true, api_error_status: 401 }, notice: '本轮出错：401' },
    { raw: { is_error: true, result: null }, notice: '本轮出错：未知错误' },
    { raw: { is_error: true }, notice: '本轮出错：未知错误' },
    { raw: { is_error: false, result: 'done' }, notice: null },
  ])('failed result $raw', ({ raw, notice }) => {
    const v = applyRecord(setRunning(createSessionView(), true), rec('result', raw));
    expect(v.running).toBe(false);
    expect(v.errorInTurn).toBe(notice !== null);
    expect(v.messages.map((m) => m.text)).toEqual(notice === null ? [] : [notice]);
  });

  it('turn stats take their defaults for absent and null fields', () => {
    const v = applyRecord(createSessionView(), rec('result', { total_cost_cny: null, usage: { input_tokens: 12 } }));
    expect(v.stats).toEqual({
      costCny: null, costCurrency: 'usd', usdToCny: 7.2, costSource: 'fallback', inTokens: 12, outTokens: 0,
      durationMs: 0, ttftMs: 0, compactions: 0, isError: false,
    });
  });

  it('compact, notice and task_state', () => {
    let v = apply(
      createSessionView(),
      rec('compact', { before_tokens: 150000, after_tokens: 9000, dropped_messages: 14 }),
      rec('compact', {}),
      rec('notice', { text: '到轮数上限了', resumable: true }),
      rec('task_state', { state: 'retrying', label: '在重试' }),
      rec('task_state', { state: 'x' }),
    );
    expect(v.messages.map((m) => m.text)).toEqual([
      '上下文已自动压缩：约 15.0万 → 9.0k token（14 条旧消息已并入摘要）',
      '上下文已自动压缩：约 ? → 0 token（0 条旧消息已并入摘要）',
      '到轮数上限了',
    ]);
    expect(v.messages[2].resumable).toBe(true);
    expect(v.errorInTurn).toBe(true);
    expect(v.task).toEqual({ state: 'retrying', label: '在重试', detail: '' });
    v = setRunning(setRunning(v, false), true);
    expect(v.errorInTurn).toBe(false);
  });

  it('init keeps the first model name; unknown kinds only join the raw list', () => {
    const v = apply(createSessionView(), rec('init', { model: 'm1' }), rec('init', { model: 'm2' }), rec('approval', { tool: 'bash' }, { sub: 'cached' }));
    expect(v.model).toBe('m1');
    expect(v.messages).toEqual([]);
    expect(v.raw.map((r) => r.kind)).toEqual(['init', 'init', 'approval']);
  });
});

describe('checkpoint records', () => {
  it.each([
    {
      raw: { n: 1, path: 'a.txt', tool: 'edit' },
      want: { n: 1, tool: 'edit', label: 'edit a.txt', files: [{ rel: 'a.txt', state: '' }], kind: '', note: '' },
    },
    { raw: { n: 2, tool: 'bash', files: [] }, want: { n: 2, label: 'bash', files: [{ rel: '', state: '' }] } },
    {
      raw: { n: 3, tool: 'write', label: '写 b', kind: 'exact', note: 'n', files: [{ rel: 'b', state: 'new' }] },
      want: { n: 3, label: '写 b', kind: 'exact', note: 'n', files: [{ rel: 'b', state: 'new' }] },
    },
    { raw: {}, want: { n: 0, tool: '', label: '' } },
  ])('$raw', ({ raw, want }) => {
    const v = applyRecord(createSessionView(), rec('checkpoint', raw, { ts: 42 }));
    expect(v.checkpoints).toHaveLength(1);
    expect(v.checkpoints[0]).toMatchObject({ t_ms: 42, ...want });
  });

  it('a number already listed changes nothing', () => {
    const v = apply(createSessionView(), rec('checkpoint', { n: 1, label: 'first' }), rec('checkpoint', { n: 1, label: 'second' }));
    expect(v.checkpoints.map((c) => c.label)).toEqual(['first']);
  });
});

describe('raw records, stderr, exit and approvals', () => {
  it('keeps the newest 400 records, stderr lines counted among them', () => {
    let v = createSessionView();
    for (let i = 0; i < RAW_LIMIT - 1; i++) v = applyRecord(v, rec('init', {}, { seq: i }));
    v = applyStderr(v, 'k', 'line one');
    expect(v.raw).toHaveLength(RAW_LIMIT);
    expect(v.raw[0].seq).toBe(0);
    v = applyRecord(v, rec('init', {}, { seq: 999 }));
    expect(v.raw).toHaveLength(RAW_LIMIT);
    expect(v.raw[0].seq).toBe(1);
    expect(v.raw[RAW_LIMIT - 2]).toEqual({ key: 'k', seq: -1, kind: 'stderr', sub: '', t_ms: 0, raw: { line: 'line one' } });
    expect(v.stderrCount).toBe(1);
  });

  it('exit ends the session, empties the buffers and the queue, releases queued marks', () => {
    let v = setRunning(addBubble(createSessionView(), 'user', 'queued', [], true), true);
    v = applyApproval(applyDelta(v, 'text', 'abc'), { id: 'ap1-1', key: 'k', tool: 'bash', input: {} });
    v = applyExit(v, '会话已结束');
    expect(v).toMatchObject({ running: false, ended: true, liveText: '', approvals: [] });
    expect(v.messages.map((m) => [m.text, !!m.pending])).toEqual([['queued', false], ['会话结束：会话已结束', false]]);
  });

  it('deltas: reset empties both buffers, thinking and text go to their own', () => {
    let v = createSessionView();
    v = applyDelta(applyDelta(applyDelta(v, 'text', 'a'), 'thinking', 't'), 'text', 'b');
    expect([v.liveText, v.liveThinking]).toEqual(['ab', 't']);
    v = applyDelta(v, 'reset', '');
    expect([v.liveText, v.liveThinking]).toEqual(['', '']);
  });

  it('the key filter keeps own, empty and absent keys', () => {
    expect([isForKey('k', 'k'), isForKey('k', ''), isForKey('k', undefined), isForKey('k', 'other')]).toEqual([true, true, true, false]);
  });
});

describe('coding-CLI records', () => {
  it('model from init, bubbles at the current time, no cost, queued marks cleared at the result', () => {
    let v = createSessionView({ cli: true });
    v = setRunning(addBubble(v, 'user', 'first'), true);
    v = addBubble(v, 'user', 'second', [], true);
    v = apply(v, cliRec('init', { type: 'system', subtype: 'init', model: 'claude-x' }));
    v = apply(v, cliRec('assistant', { type: 'assistant', message: { content: [{ type: 'text', text: 'hi' }] } }));
    expect(v.messages.find((m) => m.text === 'second')?.pending).toBe(true);
    v = apply(v, cliRec('result', { type: 'result', subtype: 'success', is_error: false, usage: { input_tokens: 5 } }));
    expect(v.model).toBe('claude-x');
    expect(v.messages.map((m) => [m.text, !!m.pending, m.at])).toEqual([
      ['first', false, NOW],
      ['second', false, NOW],
      ['hi', false, NOW],
    ]);
    expect(costBadge(v.stats!).text).toBe('费用：—');
  });

  it('stays busy while a message sent during the turn is still unanswered', () => {
    const result = cliRec('result', { type: 'result', subtype: 'success', is_error: false });
    let v = createSessionView({ cli: true });
    v = setRunning(noteCliSent(addBubble(v, 'user', 'first')), true);
    v = noteCliSent(addBubble(v, 'user', 'second', [], true));
    v = noteCliSent(addBubble(v, 'user', 'third', [], true));
    const pending = (w: typeof v) => w.messages.filter((m) => m.pending).map((m) => m.text);
    v = apply(v, result);
    expect([v.running, v.cliOwed, pending(v)]).toEqual([true, 2, ['third']]);
    v = apply(v, result);
    expect([v.running, v.cliOwed, pending(v)]).toEqual([true, 1, []]);
    v = apply(v, result);
    expect([v.running, v.cliOwed]).toEqual([false, 0]);
    // A result nobody asked for (or a send that failed) never drives the count below zero.
    v = apply(dropCliSent(v), result);
    expect([v.running, v.cliOwed]).toEqual([false, 0]);
    // The session's end settles everything still owed.
    v = applyExit(noteCliSent(setRunning(v, true)), 'x');
    expect([v.running, v.cliOwed]).toEqual([false, 0]);
  });

  it('a native result leaves queued marks for their prompt records', () => {
    let v = setRunning(addBubble(createSessionView(), 'user', 'queued', [], true), true);
    v = applyRecord(v, rec('result', { is_error: false }));
    expect(v.messages[0].pending).toBe(true);
  });
});

describe('bubbles', () => {
  it('addBubble drops blank text without pictures and stamps the record time or now', () => {
    let v = addBubble(createSessionView(), 'user', ' \n');
    expect(v.messages).toEqual([]);
    v = addBubble(v, 'user', '', ['data:image/png;base64,AA']);
    expect(v.messages[0].at).toBe(NOW);
    v = applyRecord(v, rec('notice', { text: 'n' }, { ts: 1234 }));
    expect(v.messages[1].at).toBe(1234);
    expect(v.recordTs).toBe(0);
  });

  it('updateBubble changes one bubble and ignores an unknown id', () => {
    const v = addBubble(addBubble(createSessionView(), 'notice', 'a', [], false, true), 'notice', 'b');
    const w = updateBubble(v, 0, { resumable: false });
    expect(w.messages[0].resumable).toBe(false);
    expect(w.messages[1]).toBe(v.messages[1]);
    expect(updateBubble(v, 7, { text: 'x' })).toBe(v);
  });
});

describe('text rules', () => {
  it.each([
    [999, '999'],
    [1000, '1.0k'],
    [99999, '100.0k'],
    [100000, '10.0万'],
    ['12', '?'],
    [Number.NaN, '?'],
    [undefined, '?'],
  ])('tokenText(%s) = %s', (n, want) => expect(tokenText(n)).toBe(want));

  it.each([
    [{ costCny: 0.0123, costSource: 'fallback' }, '约 ¥0.012*', '这个模型不在价目表里', '按 1 美元 ≈ 7.2 元折算'],
    [{ costCny: 0.1, costSource: 'builtin' }, '约 ¥0.10*', '按内置参考价算的', '按 1 美元 ≈ 7.2 元折算'],
    [{ costCny: 1.5, costSource: 'userset' }, '约 ¥1.50', '按你在设置里填的单价算的。\n', '按 1 美元'],
    [{ costCny: 2, costSource: 'builtin', costCurrency: 'cny' }, '约 ¥2.00*', '按内置', '没有折算'],
    [{ costCny: null }, '费用：—', '也没有填单价', '去「设置」'],
  ])('costBadge %j', (partial, text, tipHas, tipHas2) => {
    const base: TurnStats = {
      costCny: null, costCurrency: 'usd', usdToCny: 7.2, costSource: 'fallback', inTokens: 0, outTokens: 0,
      durationMs: 0, ttftMs: 0, compactions: 0, isError: false,
    };
    const stats: TurnStats = { ...base, ...partial };
    const badge = costBadge(stats);
    expect(badge.text).toBe(text);
    expect(badge.tip).toContain(tipHas);
    expect(badge.tip).toContain(tipHas2);
    if (stats.costCny !== null) expect(badge.tip.endsWith('\n\n⚠️ 这是估算，不是账单 —— token 数是接口报的（精确），钱是按单价算的。')).toBe(true);
  });

  it('timeOfDay pads hours and minutes and leaves absent times empty', () => {
    expect([timeOfDay(NOW), timeOfDay(0), timeOfDay(undefined)]).toEqual(['09:05', '', '']);
  });
});
