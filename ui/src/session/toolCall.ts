// What a tool card says about a call: its label, a one-line summary, its state, the edit's two
// sides and the output, cut so that a card stays small.
import type { ToolCallView } from './types';
import { toolPath } from './sessionView';

export const OUTPUT_CUT = 10;
export const EDIT_CUT = 8;
const JSON_SUMMARY_CUT = 200;

const LABELS: Record<string, string> = {
  read: '读文件',
  write: '写文件',
  edit: '改文件',
  glob: '找文件',
  grep: '搜代码',
  bash: '执行命令',
  web_search: '联网搜索',
  mcp_launch: '启动外部服务',
};

export function toolLabel(name: string): string {
  if (Object.prototype.hasOwnProperty.call(LABELS, name)) return LABELS[name];
  if (name.startsWith('mcp__')) {
    const rest = name.slice('mcp__'.length);
    const cut = rest.lastIndexOf('__');
    const tool = cut < 0 ? rest : rest.slice(cut + 2);
    return `外部工具 · ${tool === '' ? '（没名字）' : tool}`;
  }
  return name;
}

function textField(input: unknown, name: string): string {
  if (typeof input !== 'object' || input === null || Array.isArray(input)) return '';
  const v = (input as Record<string, unknown>)[name];
  return typeof v === 'string' ? v : '';
}

// The summary shown after the label; "" when the input lacks the field (the card shows "（无参数）").
export function toolSummary(name: string, input: unknown): string {
  switch (name) {
    case 'read':
    case 'write':
    case 'edit':
      return toolPath(input);
    case 'glob':
    case 'grep':
      return textField(input, 'pattern');
    case 'bash':
      return textField(input, 'command');
    case 'web_search':
      return textField(input, 'query');
    case 'mcp_launch': {
      const servers = typeof input === 'object' && input !== null ? (input as Record<string, unknown>).servers : undefined;
      return Array.isArray(servers) ? servers.map((s) => (typeof s === 'string' ? s : JSON.stringify(s) ?? String(s))).join('、') : '';
    }
    default: {
      let json: string | undefined;
      try {
        json = JSON.stringify(input);
      } catch {
        return '';
      }
      return json === undefined ? '' : Array.from(json).slice(0, JSON_SUMMARY_CUT).join('');
    }
  }
}

// The file a card can open in the preview panel: read, write and edit calls that were not skipped.
export function previewPathOf(tool: ToolCallView): string {
  if (tool.skipped) return '';
  if (tool.name !== 'read' && tool.name !== 'write' && tool.name !== 'edit') return '';
  return toolPath(tool.input);
}

export type CardState = 'wait' | 'skip' | 'err' | 'run' | 'ok';

export function cardState(tool: ToolCallView): CardState {
  if (tool.waiting) return 'wait';
  if (tool.skipped) return 'skip';
  if (tool.isError) return 'err';
  if (tool.running) return 'run';
  return 'ok';
}

export const STATE_WORDS: Record<CardState, { word: string; cls: string }> = {
  wait: { word: '等你确认', cls: 'tc-wait' },
  skip: { word: '已跳过', cls: 'tc-skip' },
  err: { word: '失败', cls: 'tc-bad' },
  run: { word: '执行中', cls: 'tc-run' },
  ok: { word: '完成', cls: 'tc-ok' },
};

function dropFinalBreak(text: string): string {
  return text.endsWith('\n') ? text.slice(0, -1) : text;
}

export interface CutSide {
  lines: string[];
  more: number; // lines not shown
}

function cutLines(text: string, limit: number): CutSide {
  const all = dropFinalBreak(text).split('\n');
  return { lines: all.slice(0, limit), more: Math.max(0, all.length - limit) };
}

// The edit's old and new sides, each cut to EDIT_CUT lines; null for a side that is empty.
export function editSides(tool: ToolCallView): { old: CutSide | null; new: CutSide | null } | null {
  if (tool.name !== 'edit') return null;
  const oldText = textField(tool.input, 'old_string');
  const newText = textField(tool.input, 'new_string');
  if (oldText === '' && newText === '') return null;
  return {
    old: oldText === '' ? null : cutLines(oldText, EDIT_CUT),
    new: newText === '' ? null : cutLines(newText, EDIT_CUT),
  };
}

// The output without its final line break, and its line count; null when there is none.
export function outputOf(tool: ToolCallView): { text: string; lines: number; long: boolean } | null {
  if (!tool.result) return null;
  const text = dropFinalBreak(tool.result);
  const lines = text.split('\n').length;
  return { text, lines, long: lines > OUTPUT_CUT };
}

// The whole input as indented JSON, nothing cut. Line breaks inside its texts stay escaped, so every
// line break of the result is the layout's own.
export function inputJson(input: unknown): string {
  try {
    return JSON.stringify(input ?? {}, null, 2) ?? '';
  } catch {
    return '';
  }
}

// What the copy button of a tool bubble copies: the command, else the input as indented JSON.
export function copyableCommand(tool: ToolCallView | undefined): string {
  const command = textField(tool?.input, 'command');
  if (command.trim() !== '') return command;
  return inputJson(tool?.input);
}

export function approvalTitle(tool: string, level: string | null | undefined): string {
  if (tool === 'mcp_launch') return 'Velmo 要启动你配置的外部服务';
  if (level === 'L1') return 'Velmo 要改工作区里的文件';
  return 'Velmo 想做一个不能撤销的操作';
}
