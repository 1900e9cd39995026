// How what the back end reports about a session changes the pane's model. Every operation answers a
// new SessionView; bubbles it does not touch keep their identity.
import type { ApprovalRequest, Checkpoint, FileState, SessionEventRecord } from '../bridge';
import type { ChatMessage, RawRecord, Role, SessionView, TaskState, ToolCallView, TurnStats } from './types';
import { tokenText } from './viewText';

export const RAW_LIMIT = 400;

export function createSessionView(opts: { cli?: boolean } = {}): SessionView {
  return {
    cli: opts.cli === true,
    cliOwed: 0,
    messages: [],
    nextId: 0,
    toolIndex: {},
    liveText: '',
    liveThinking: '',
    running: false,
    ended: false,
    model: null,
    raw: [],
    stderrCount: 0,
    task: null,
    checkpoints: [],
    approvals: [],
    stats: null,
    errorInTurn: false,
    recordTs: 0,
    previewReload: 0,
  };
}

// A payload is the pane's when its key is the pane's own, or empty or absent.
export function isForKey(skey: string, key: unknown): boolean {
  return key === undefined || key === null || key === '' || key === skey;
}

// ---------------------------------------------------------------- field readers

type Obj = Record<string, unknown>;

function isObj(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function field(v: unknown, name: string): unknown {
  return isObj(v) && Object.prototype.hasOwnProperty.call(v, name) ? v[name] : undefined;
}

const absent = (v: unknown) => v === undefined || v === null;

// A value as text: texts as they are, numbers and truth values written out, anything else empty.
function asText(v: unknown): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return '';
}

function asNumber(v: unknown, fallback: number): number {
  if (absent(v)) return fallback;
  return typeof v === 'number' ? v : Number(v);
}

function contentList(raw: unknown): unknown[] {
  const content = field(field(raw, 'message'), 'content');
  return Array.isArray(content) ? content : [];
}

// read, write and edit name their file in path, else in file_path.
export function toolPath(input: unknown): string {
  const p = field(input, 'path');
  if (typeof p === 'string' && p !== '') return p;
  const f = field(input, 'file_path');
  return typeof f === 'string' ? f : '';
}

// ---------------------------------------------------------------- bubbles

export function addBubble(
  view: SessionView,
  role: Role,
  text: string,
  pictures?: readonly string[],
  pending = false,
  resumable = false,
): SessionView {
  const hasPictures = !!pictures && pictures.length > 0;
  if (text.trim() === '' && !hasPictures) return view;
  const msg: ChatMessage = { id: view.nextId, role, text, at: view.recordTs !== 0 ? view.recordTs : Date.now() };
  if (hasPictures) msg.images = [...pictures];
  if (pending) msg.pending = true;
  if (resumable) msg.resumable = true;
  return { ...view, messages: [...view.messages, msg], nextId: view.nextId + 1 };
}

export function updateBubble(
  view: SessionView,
  id: number,
  change: Partial<Omit<ChatMessage, 'id'>> | ((m: ChatMessage) => ChatMessage),
): SessionView {
  const i = indexOfBubble(view.messages, id);
  if (i < 0) return view;
  const old = view.messages[i];
  const next = typeof change === 'function' ? change(old) : { ...old, ...change };
  const messages = view.messages.slice();
  messages[i] = next;
  return { ...view, messages };
}

// Bubbles are appended in id order, so the list is sorted by id.
function indexOfBubble(messages: readonly ChatMessage[], id: number): number {
  let lo = 0;
  let hi = messages.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const v = messages[mid].id;
    if (v === id) return mid;
    if (v < id) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}

function updateCard(view: SessionView, id: number, change: Partial<ToolCallView>): SessionView {
  return updateBubble(view, id, (m) => (m.tool ? { ...m, tool: { ...m.tool, ...change } } : m));
}

// Every user bubble still marked as queued loses the mark.
export function releasePending(view: SessionView): SessionView {
  if (!view.messages.some((m) => m.pending)) return view;
  return { ...view, messages: view.messages.map((m) => (m.pending ? { ...m, pending: false } : m)) };
}

function releaseOldestPending(view: SessionView): SessionView {
  const m = view.messages.find((x) => x.pending);
  return m ? updateBubble(view, m.id, { pending: false }) : view;
}

// A message handed to the coding CLI (counted until its result), or one that never got there.
export function noteCliSent(view: SessionView): SessionView {
  return view.cli ? { ...view, cliOwed: view.cliOwed + 1 } : view;
}

export function dropCliSent(view: SessionView): SessionView {
  return view.cli && view.cliOwed > 0 ? { ...view, cliOwed: view.cliOwed - 1 } : view;
}

function pushRaw(view: SessionView, rec: RawRecord): SessionView {
  const raw = view.raw.length >= RAW_LIMIT ? view.raw.slice(view.raw.length - RAW_LIMIT + 1) : view.raw.slice();
  raw.push(rec);
  return { ...view, raw };
}

// ---------------------------------------------------------------- records

export function applyRecord(
  view: SessionView,
  record: SessionEventRecord,
  pictures?: readonly string[],
  opts: { previewedPath?: string | null } = {},
): SessionView {
  const ts = typeof record.ts === 'number' && Number.isFinite(record.ts) ? record.ts : 0;
  let v = pushRaw({ ...view, recordTs: ts }, record);
  const raw = record.raw;
  switch (record.kind) {
    case 'init':
      if (v.model === null) {
        const model = field(raw, 'model');
        v = { ...v, model: absent(model) ? null : asText(model) };
      }
      break;
    case 'task_state': {
      const state = asText(field(raw, 'state'));
      const label = asText(field(raw, 'label'));
      if (state !== '' && label !== '') {
        const task: TaskState = { state, label, detail: asText(field(raw, 'detail')) };
        v = { ...v, task };
      }
      break;
    }
    case 'prompt':
      v = applyPrompt(v, asText(field(raw, 'text')), pictures);
      break;
    case 'assistant':
      v = applyAssistant(v, raw, opts.previewedPath ?? null);
      break;
    case 'user':
      v = applyToolResults(v, raw);
      break;
    case 'tool_level': {
      const id = asText(field(raw, 'tool_use_id'));
      const level = asText(field(raw, 'level'));
      if (id === '' || level === '' || !Object.prototype.hasOwnProperty.call(v.toolIndex, id)) break;
      const label = field(raw, 'label');
      v = updateCard(v, v.toolIndex[id], { level, levelLabel: absent(label) ? level : asText(label) });
      break;
    }
    case 'result': {
      // Under the coding CLI a result answers one message; while another is owed the CLI goes on with
      // it, so the pane stays busy and only the oldest queued mark clears.
      const owed = v.cli ? Math.max(0, v.cliOwed - 1) : 0;
      v = { ...v, cliOwed: owed, running: owed > 0, liveText: '', liveThinking: '', stats: turnStats(raw) };
      if (field(raw, 'is_error') === true) {
        const reason = ['result', 'api_error_status'].map((k) => field(raw, k)).find((x) => !absent(x));
        v = addBubble({ ...v, errorInTurn: true }, 'notice', `本轮出错：${reason === undefined ? '未知错误' : asText(reason)}`);
      }
      if (v.cli) v = owed > 0 ? releaseOldestPending(v) : releasePending(v);
      break;
    }
    case 'compact': {
      const before = tokenText(field(raw, 'before_tokens'));
      const after = tokenText(asNumber(field(raw, 'after_tokens'), 0));
      const dropped = asNumber(field(raw, 'dropped_messages'), 0);
      v = addBubble(v, 'notice', `上下文已自动压缩：约 ${before} → ${after} token（${dropped} 条旧消息已并入摘要）`);
      break;
    }
    case 'notice': {
      const resumable = field(raw, 'resumable') === true;
      if (resumable) v = { ...v, errorInTurn: true };
      v = addBubble(v, 'notice', asText(field(raw, 'text')), undefined, false, resumable);
      break;
    }
    case 'checkpoint':
      v = applyCheckpoint(v, raw, ts);
      break;
    default:
      break;
  }
  return { ...v, recordTs: 0 };
}

function applyPrompt(view: SessionView, text: string, pictures?: readonly string[]): SessionView {
  const given = pictures && pictures.length > 0 ? [...pictures] : undefined;
  const msgs = view.messages;
  for (let i = msgs.length - 1; i >= 0; i--) {
    const m = msgs[i];
    if (m.role === 'user' && m.pending && m.text === text) {
      const change: Partial<ChatMessage> = { pending: false };
      if ((!m.images || m.images.length === 0) && given) change.images = given;
      return updateBubble(view, m.id, change);
    }
  }
  const last = msgs[msgs.length - 1];
  if (last && last.role === 'user' && last.text === text) {
    if ((!last.images || last.images.length === 0) && given) return updateBubble(view, last.id, { images: given });
    return view;
  }
  const msg: ChatMessage = { id: view.nextId, role: 'user', text };
  if (given) msg.images = given;
  return { ...view, messages: [...msgs, msg], nextId: view.nextId + 1 };
}

function applyAssistant(view: SessionView, raw: unknown, previewed: string | null): SessionView {
  let v = view;
  for (const el of contentList(raw)) {
    if (!isObj(el)) continue;
    const type = el.type;
    if (type === 'text' && typeof el.text === 'string') {
      v = addBubble(v, 'assistant', el.text);
    } else if (type === 'thinking' && typeof el.thinking === 'string') {
      v = addBubble(v, 'thinking', el.thinking);
    } else if (type === 'tool_use') {
      const input = typeof el.input === 'object' && el.input !== null ? el.input : {};
      const tool: ToolCallView = {
        id: asText(el.id),
        name: absent(el.name) ? '未知' : asText(el.name),
        input,
        running: true,
      };
      const id = v.nextId;
      const msg: ChatMessage = { id, role: 'tool', text: '', tool };
      v = { ...v, messages: [...v.messages, msg], nextId: id + 1, toolIndex: { ...v.toolIndex, [tool.id]: id } };
      if ((tool.name === 'write' || tool.name === 'edit') && previewed !== null && toolPath(input) === previewed) {
        v = { ...v, previewReload: v.previewReload + 1 };
      }
    }
  }
  return { ...v, liveText: '', liveThinking: '' };
}

function resultText(content: unknown): string {
  if (typeof content === 'string') return content.trim();
  if (!Array.isArray(content)) return '';
  return content
    .map((b) => {
      const t = field(b, 'text');
      return typeof t === 'string' ? t : '';
    })
    .join('')
    .trim();
}

function applyToolResults(view: SessionView, raw: unknown): SessionView {
  let v = view;
  for (const el of contentList(raw)) {
    if (!isObj(el) || el.type !== 'tool_result') continue;
    const id = asText(el.tool_use_id);
    if (!Object.prototype.hasOwnProperty.call(v.toolIndex, id)) continue;
    const bubble = v.toolIndex[id];
    const toolIndex = { ...v.toolIndex };
    delete toolIndex[id];
    v = updateCard({ ...v, toolIndex }, bubble, {
      running: false,
      waiting: false,
      result: resultText(el.content),
      isError: el.is_error === true,
      skipped: el.skipped === true,
    });
  }
  return v;
}

function applyCheckpoint(view: SessionView, raw: unknown, ts: number): SessionView {
  const path = asText(field(raw, 'path'));
  const tool = asText(field(raw, 'tool'));
  const label = asText(field(raw, 'label'));
  const files = field(raw, 'files');
  const kind = field(raw, 'kind');
  const entry: Checkpoint = {
    n: asNumber(field(raw, 'n'), 0),
    t_ms: ts,
    tool,
    label: label !== '' ? label : `${tool} ${path}`.trim(),
    // A live event of an exact step names its file but not its backup state (the record on disk has it).
    files: Array.isArray(files) && files.length > 0 ? (files as FileState[]) : [{ rel: path, state: '' }],
    kind: absent(kind) ? '' : asText(kind),
    note: asText(field(raw, 'note')),
  };
  if (view.checkpoints.some((c) => c.n === entry.n)) return view;
  return { ...view, checkpoints: [...view.checkpoints, entry] };
}

export function turnStats(raw: unknown): TurnStats {
  const cost = field(raw, 'total_cost_cny');
  const usage = field(raw, 'usage');
  const text = (name: string, fallback: string) => {
    const x = field(raw, name);
    return absent(x) ? fallback : asText(x);
  };
  return {
    costCny: typeof cost === 'number' && Number.isFinite(cost) ? cost : null,
    costCurrency: text('cost_currency', 'usd'),
    usdToCny: asNumber(field(raw, 'usd_to_cny'), 7.2),
    costSource: text('cost_source', 'fallback'),
    inTokens: asNumber(field(usage, 'input_tokens'), 0),
    outTokens: asNumber(field(usage, 'output_tokens'), 0),
    durationMs: asNumber(field(raw, 'duration_ms'), 0),
    ttftMs: asNumber(field(raw, 'ttft_ms'), 0),
    compactions: asNumber(field(raw, 'compactions'), 0),
    isError: Boolean(field(raw, 'is_error')),
  };
}

// ---------------------------------------------------------------- the other four events

export function applyDelta(view: SessionView, kind: string, text: string): SessionView {
  if (kind === 'reset') {
    if (view.liveText === '' && view.liveThinking === '') return view;
    return { ...view, liveText: '', liveThinking: '' };
  }
  const piece = typeof text === 'string' ? text : '';
  if (piece === '') return view;
  if (kind === 'thinking') return { ...view, liveThinking: view.liveThinking + piece };
  return { ...view, liveText: view.liveText + piece };
}

export function applyStderr(view: SessionView, key: unknown, line: unknown): SessionView {
  const v = pushRaw(view, {
    key: typeof key === 'string' ? key : '',
    seq: -1,
    kind: 'stderr',
    sub: '',
    t_ms: 0,
    raw: { line: asText(line) },
  });
  return { ...v, stderrCount: v.stderrCount + 1 };
}

export function applyExit(view: SessionView, reason: unknown): SessionView {
  const v = releasePending({ ...view, cliOwed: 0, running: false, ended: true, liveText: '', liveThinking: '', approvals: [] });
  return addBubble(v, 'notice', `会话结束：${asText(reason)}`);
}

export function applyApproval(view: SessionView, request: ApprovalRequest): SessionView {
  const v = { ...view, approvals: [...view.approvals, request] };
  const id = asText(request.tool_use_id);
  if (id === '' || !Object.prototype.hasOwnProperty.call(v.toolIndex, id)) return v;
  return updateCard(v, v.toolIndex[id], { waiting: true });
}

// ---------------------------------------------------------------- the pane's own changes

// A turn starting clears the previous turn's failure.
export function setRunning(view: SessionView, running: boolean): SessionView {
  if (view.running === running) return view;
  return running ? { ...view, running, errorInTurn: false } : { ...view, running };
}

export function setTask(view: SessionView, task: TaskState | null): SessionView {
  return view.task === task ? view : { ...view, task };
}

export function setCheckpoints(view: SessionView, checkpoints: readonly Checkpoint[]): SessionView {
  return { ...view, checkpoints: Array.isArray(checkpoints) ? checkpoints : [] };
}

export function markEnded(view: SessionView): SessionView {
  return view.ended ? view : releasePending({ ...view, cliOwed: 0, ended: true, running: false });
}

export function dropFirstApproval(view: SessionView): SessionView {
  return view.approvals.length === 0 ? view : { ...view, approvals: view.approvals.slice(1) };
}

// After a resume the session's old requests are gone with it.
export function clearApprovals(view: SessionView): SessionView {
  return view.approvals.length === 0 ? view : { ...view, approvals: [] };
}
