// The session pane's model: one conversation as bubbles, tool cards, live buffers, checkpoints,
// waiting approvals and the figures of the last turn. SessionView values are never changed in
// place; every operation answers a new value and keeps unchanged bubbles as they were, so the pane
// can skip drawing them again.
import type { ApprovalRequest, Checkpoint, SessionEventRecord } from '../bridge';

export type Role = 'user' | 'assistant' | 'thinking' | 'notice' | 'tool';

export interface ToolCallView {
  id: string; // the model's tool_use_id
  name: string;
  input: unknown; // an object or a list
  running?: boolean;
  waiting?: boolean; // an approval for this call is open
  result?: string;
  isError?: boolean;
  skipped?: boolean;
  level?: string; // "L0" .. "L3"
  levelLabel?: string;
}

export interface ChatMessage {
  id: number; // counted from 0 per pane; bubbles and cards share the counter
  role: Role;
  text: string; // empty for tool bubbles
  images?: string[]; // data URLs of a user bubble's pictures
  pending?: boolean; // sent while a turn ran, not yet taken up by the session
  resumable?: boolean; // a notice that offers to continue the turn
  at?: number; // wall-clock ms; absent or 0 shows no time
  tool?: ToolCallView;
}

export interface TurnStats {
  costCny: number | null;
  costCurrency: string;
  usdToCny: number;
  costSource: string;
  inTokens: number;
  outTokens: number;
  durationMs: number;
  ttftMs: number;
  compactions: number;
  isError: boolean;
}

export interface TaskState {
  state: string;
  label: string;
  detail: string;
}

// A diagnostic line kept among the raw records.
export interface StderrRecord {
  key: string;
  seq: -1;
  kind: 'stderr';
  sub: '';
  t_ms: 0;
  raw: { line: string };
}

export type RawRecord = SessionEventRecord | StderrRecord;

export interface SessionView {
  // Under the coding CLI no "prompt" record ever comes, so queued marks clear at "result".
  cli: boolean;
  // Under the coding CLI: messages sent that no "result" has answered yet. The CLI answers each
  // message with its own result, so the pane stays busy until this is back at 0.
  cliOwed: number;
  messages: readonly ChatMessage[];
  nextId: number;
  toolIndex: Readonly<Record<string, number>>; // tool_use_id → bubble id, until its result arrives
  liveText: string;
  liveThinking: string;
  running: boolean;
  ended: boolean;
  model: string | null;
  raw: readonly RawRecord[]; // the newest RAW_LIMIT records
  stderrCount: number;
  task: TaskState | null;
  checkpoints: readonly Checkpoint[];
  approvals: readonly ApprovalRequest[];
  stats: TurnStats | null;
  errorInTurn: boolean;
  recordTs: number; // ts of the record being applied, else 0
  previewReload: number; // raised when a card writes or edits the previewed file
}

export interface SessionPaneProps {
  skey: string;
  hidden: boolean;
  replay: boolean;
  onFirstUser?: (text: string) => void;
  onTurnEnd?: () => void;
  onRestart?: () => void;
  onResume?: () => Promise<void>;
  onAttention?: (flag: boolean) => void;
  onState?: (word: PaneState) => void;
}

export type PaneState = 'err' | 'busy' | 'ok';
