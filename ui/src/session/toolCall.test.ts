import { describe, expect, it } from 'vitest';
import {
  approvalTitle,
  cardState,
  copyableCommand,
  editSides,
  outputOf,
  previewPathOf,
  toolLabel,
  toolSummary,
} from './toolCall';
import type { ToolCallView } from './types';

const card = (over: Partial<ToolCallView>): ToolCallView => ({ id: 't', name: 'bash', input: {}, ...over });

describe('labels and summaries', () => {
  const long = { blob: 'x'.repeat(300) };
  it.each([
    ['read', { path: 'src/a.ts' }, '读文件', 'src/a.ts'],
    ['write', { path: '', file_path: 'b.md' }, '写文件', 'b.md'],
    ['edit', { path: 7 }, '改文件', ''],
    ['glob', { pattern: '**/*.ts' }, '找文件', '**/*.ts'],
    ['grep', {}, '搜代码', ''],
    ['bash', { command: 'ls -la' }, '执行命令', 'ls -la'],
    ['web_search', { query: 'velmo' }, '联网搜索', 'velmo'],
    ['mcp_launch', { servers: ['files', 'git'] }, '启动外部服务', 'files、git'],
    ['mcp_launch', { servers: 'files' }, '启动外部服务', ''],
    ['mcp__files__read_file', { a: 1 }, '外部工具 · read_file', '{"a":1}'],
    ['mcp__srv', {}, '外部工具 · srv', '{}'],
    ['mcp__srv__', {}, '外部工具 · （没名字）', '{}'],
    ['mcp__a__b__c', {}, '外部工具 · c', '{}'],
    ['todo', long, 'todo', JSON.stringify(long).slice(0, 200)],
  ])('%s %j', (name, input, label, summary) => {
    expect(toolLabel(name)).toBe(label);
    expect(toolSummary(name, input)).toBe(summary);
  });

  it('an input that cannot be written as JSON gives an empty summary', () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(toolSummary('odd', cyclic)).toBe('');
    expect(toolSummary('odd', { n: 10n })).toBe('');
  });

  it('only read, write and edit cards that were not skipped open a preview', () => {
    expect(previewPathOf(card({ name: 'read', input: { path: 'a' } }))).toBe('a');
    expect(previewPathOf(card({ name: 'read', input: { path: 'a' }, skipped: true }))).toBe('');
    expect(previewPathOf(card({ name: 'bash', input: { path: 'a' } }))).toBe('');
  });
});

describe('card state', () => {
  it.each([
    [{ waiting: true, running: true }, 'wait'],
    [{ skipped: true, isError: true }, 'skip'],
    [{ isError: true, running: true }, 'err'],
    [{ running: true }, 'run'],
    [{}, 'ok'],
  ])('%j → %s', (over, want) => expect(cardState(card(over))).toBe(want));
});

describe('edit sides and output', () => {
  const lines = (n: number) => Array.from({ length: n }, (_, i) => `l${i + 1}`).join('\n');
  it('cuts each side to 8 lines and counts the rest', () => {
    const sides = editSides(card({ name: 'edit', input: { old_string: lines(9), new_string: `${lines(8)}\n` } }));
    expect(sides?.old).toEqual({ lines: lines(8).split('\n'), more: 1 });
    expect(sides?.new).toEqual({ lines: lines(8).split('\n'), more: 0 });
  });

  it('an empty old side shows only the new one; both empty show nothing', () => {
    expect(editSides(card({ name: 'edit', input: { new_string: 'x' } }))).toEqual({ old: null, new: { lines: ['x'], more: 0 } });
    expect(editSides(card({ name: 'edit', input: {} }))).toBeNull();
    expect(editSides(card({ name: 'write', input: { old_string: 'a' } }))).toBeNull();
  });

  it.each([
    [lines(10), 10, false],
    [`${lines(10)}\n`, 10, false],
    [lines(11), 11, true],
  ])('output of %#', (result, n, long) => {
    expect(outputOf(card({ result }))).toMatchObject({ lines: n, long });
  });

  it('no output for an empty result', () => expect(outputOf(card({ result: '' }))).toBeNull());
});

describe('copyableCommand and approval titles', () => {
  it.each([
    [{ command: 'npm test' }, 'npm test'],
    [{ command: '   ', path: 'a' }, '{\n  "command": "   ",\n  "path": "a"\n}'],
    [undefined, '{}'],
  ])('%j', (input, want) => expect(copyableCommand(card({ input }))).toBe(want));

  it.each([
    ['mcp_launch', 'L1', 'Velmo 要启动你配置的外部服务'],
    ['edit', 'L1', 'Velmo 要改工作区里的文件'],
    ['bash', 'L2', 'Velmo 想做一个不能撤销的操作'],
    ['bash', undefined, 'Velmo 想做一个不能撤销的操作'],
  ])('%s %s', (tool, level, want) => expect(approvalTitle(tool, level)).toBe(want));
});
