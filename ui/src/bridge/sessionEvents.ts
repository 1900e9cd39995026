// The "raw" objects of the session events the agent reports ("session-event" records), one shape
// per kind. The back end builds them from the structs of src/protocol/session_events.h; the shared
// sample file tests/protocol/fixtures/session_events.json is checked against both.
import type { SessionEventRecord } from './types';

export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue };

export interface TokenUsage {
  input_tokens: number;
  cache_read_input_tokens: number;
  output_tokens: number;
}

export interface NoticeRaw {
  text: string;
  resumable?: boolean;
  segment?: number;
  segments?: number;
  rounds?: number;
}

export interface TaskStateRaw {
  type: 'task_state';
  state: string;
  label: string;
  detail: string;
  attempt?: number;
  max?: number;
}

export interface ToolLevelRaw {
  type: 'tool_level';
  tool_use_id: JsonValue;
  level: string;
  label: string;
}

export interface SavedImage {
  file: string;
  mime: string;
  bytes: number;
}

export interface PromptRaw {
  text: string;
  images?: SavedImage[];
}

export interface UserRaw {
  type: 'user';
  message: { role: 'user'; content: JsonValue[] };
}

export interface AssistantRaw {
  type: 'assistant';
  message: { role: 'assistant'; content: JsonValue[]; usage: TokenUsage };
}

export interface InitRaw {
  type: 'system';
  subtype: 'init';
  model: string;
  cwd: string;
  shell: string;
  shell_path: string;
  tools: string[];
  backend: string;
}

export interface ResultRaw {
  type: 'result';
  subtype: 'success' | 'error';
  is_error: boolean;
  duration_ms: number;
  duration_api_ms: number;
  ttft_ms: number;
  num_turns: number;
  total_cost_usd: number | null;
  total_cost_cny: number | null;
  cost_currency: 'usd' | 'cny';
  usd_to_cny: number;
  cost_source: string;
  cost_is_estimated: boolean;
  compactions: number;
  result: string;
  usage: TokenUsage;
  tool_calls: number;
}

export interface CompactRaw {
  type: 'compact';
  before_tokens: number;
  after_tokens: number;
  dropped_messages: number;
  kept_messages: number;
  summary: string;
}

export interface CheckpointFileRaw {
  rel: string;
  state: string;
  after: string;
}

// An exact step names its file in "path"; a wide step (a shell command) has an empty path and the
// fields from "label" on.
export interface CheckpointRaw {
  type: 'checkpoint';
  n: number;
  tool: string;
  path: string;
  label?: string;
  count?: number;
  kind?: 'wide';
  note?: string;
  files?: CheckpointFileRaw[];
}

// A tool call ran unasked on an approval remembered for its signature (sub "cached").
export interface ApprovalCachedRaw {
  tool: string;
  signature: string;
}

export interface SessionEventRaws {
  notice: NoticeRaw;
  task_state: TaskStateRaw;
  tool_level: ToolLevelRaw;
  prompt: PromptRaw;
  user: UserRaw;
  assistant: AssistantRaw;
  init: InitRaw;
  result: ResultRaw;
  compact: CompactRaw;
  checkpoint: CheckpointRaw;
  approval: ApprovalCachedRaw;
}

export type SessionEventKind = keyof SessionEventRaws;

type FieldKind = 'string' | 'number' | 'boolean' | 'array' | 'object' | 'json' | 'number|null';
// One entry per field of the shape; an optional field's kind ends in "?".
type FieldSpec<T> = { [K in keyof T]-?: undefined extends T[K] ? `${FieldKind}?` : FieldKind };

interface Shape<T> {
  subs: readonly string[];
  fields: FieldSpec<T>;
}

const usage = 'object';

export const SESSION_EVENT_SHAPES: { [K in SessionEventKind]: Shape<SessionEventRaws[K]> } = {
  notice: {
    subs: [''],
    fields: { text: 'string', resumable: 'boolean?', segment: 'number?', segments: 'number?', rounds: 'number?' },
  },
  task_state: {
    subs: [''],
    fields: {
      type: 'string',
      state: 'string',
      label: 'string',
      detail: 'string',
      attempt: 'number?',
      max: 'number?',
    },
  },
  tool_level: {
    subs: [''],
    fields: { type: 'string', tool_use_id: 'json', level: 'string', label: 'string' },
  },
  prompt: { subs: ['user'], fields: { text: 'string', images: 'array?' } },
  user: { subs: [''], fields: { type: 'string', message: 'object' } },
  assistant: { subs: [''], fields: { type: 'string', message: 'object' } },
  init: {
    subs: ['init'],
    fields: {
      type: 'string',
      subtype: 'string',
      model: 'string',
      cwd: 'string',
      shell: 'string',
      shell_path: 'string',
      tools: 'array',
      backend: 'string',
    },
  },
  result: {
    subs: ['success', 'error'],
    fields: {
      type: 'string',
      subtype: 'string',
      is_error: 'boolean',
      duration_ms: 'number',
      duration_api_ms: 'number',
      ttft_ms: 'number',
      num_turns: 'number',
      total_cost_usd: 'number|null',
      total_cost_cny: 'number|null',
      cost_currency: 'string',
      usd_to_cny: 'number',
      cost_source: 'string',
      cost_is_estimated: 'boolean',
      compactions: 'number',
      result: 'string',
      usage,
      tool_calls: 'number',
    },
  },
  compact: {
    subs: [''],
    fields: {
      type: 'string',
      before_tokens: 'number',
      after_tokens: 'number',
      dropped_messages: 'number',
      kept_messages: 'number',
      summary: 'string',
    },
  },
  checkpoint: {
    subs: [''],
    fields: {
      type: 'string',
      n: 'number',
      tool: 'string',
      path: 'string',
      label: 'string?',
      count: 'number?',
      kind: 'string?',
      note: 'string?',
      files: 'array?',
    },
  },
  approval: { subs: ['cached'], fields: { tool: 'string', signature: 'string' } },
};

export const SESSION_EVENT_KINDS = Object.keys(SESSION_EVENT_SHAPES) as SessionEventKind[];

export function isSessionEventKind(kind: unknown): kind is SessionEventKind {
  return typeof kind === 'string' && Object.prototype.hasOwnProperty.call(SESSION_EVENT_SHAPES, kind);
}

function fitsKind(value: unknown, kind: FieldKind): boolean {
  switch (kind) {
    case 'string':
    case 'number':
    case 'boolean':
      return typeof value === kind;
    case 'array':
      return Array.isArray(value);
    case 'object':
      return typeof value === 'object' && value !== null && !Array.isArray(value);
    case 'number|null':
      return value === null || typeof value === 'number';
    case 'json':
      return value !== undefined;
  }
}

// The record's raw object when it has the shape of its kind: every field it must have, each of the
// declared kind, and no field the shape does not know. Null otherwise (an unknown kind included).
export function sessionEventRaw<K extends SessionEventKind>(
  record: Pick<SessionEventRecord, 'kind' | 'sub' | 'raw'>,
  kind: K,
): SessionEventRaws[K] | null {
  if (record.kind !== kind) return null;
  const shape: Shape<SessionEventRaws[K]> = SESSION_EVENT_SHAPES[kind];
  if (!shape.subs.includes(record.sub ?? '')) return null;
  const raw = record.raw;
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return null;
  const fields = shape.fields as Record<string, string>;
  for (const key of Object.keys(raw)) if (!(key in fields)) return null;
  for (const [key, spec] of Object.entries(fields)) {
    const optional = spec.endsWith('?');
    const value = (raw as Record<string, unknown>)[key];
    if (value === undefined) {
      if (optional) continue;
      return null;
    }
    if (!fitsKind(value, (optional ? spec.slice(0, -1) : spec) as FieldKind)) return null;
  }
  return raw as SessionEventRaws[K];
}
