// Shapes of the back end's answers and event payloads, as far as the page reads them. Fields the page
// does not read are kept open (index signatures) so the back end may send more.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export type SessionBackend = 'native' | 'cli';
export type Theme = 'dark' | 'light';
export type HistoryBucket = 'active' | 'archived' | 'trash';

export interface Settings {
  baseUrl: string;
  apiKey: string;
  model: string;
  backend?: string | null;
  provider?: string | null;
  priceInPerMtok?: number | null;
  priceOutPerMtok?: number | null;
  contextWindow?: number | null;
  apiFormat?: string | null;
  theme?: string | null;
  extraRoots?: string[] | null;
  autoApprove?: boolean | null;
  permissionMode?: string | null;
  [key: string]: unknown;
}

export interface SessionStatus {
  key: string;
  log_path: string;
  uptime_ms: number;
  [key: string]: unknown;
}

export interface SessionEventRecord {
  key: string;
  seq: number;
  kind: string;
  sub?: string | null;
  t_ms: number;
  ts?: number;
  raw: unknown;
  [key: string]: unknown;
}

export interface HistoryItem {
  bucket: HistoryBucket;
  key: string;
  title: string;
  custom: boolean;
  updated_ms: number;
  bytes?: number;
  [key: string]: unknown;
}

export interface FileState {
  rel: string;
  state: string;
  after?: unknown;
  [key: string]: unknown;
}

export interface Checkpoint {
  n: number;
  t_ms: number;
  tool: string;
  label: string;
  files: FileState[];
  kind?: string;
  note?: string | null;
  [key: string]: unknown;
}

export interface DiffLine {
  tag: '+' | '-' | ' ';
  text: string;
  old_no: number;
  new_no: number;
}

export interface CheckpointDiff {
  status: 'ok' | 'not_found' | 'before_unknown' | 'no_after' | 'too_large' | 'binary' | string;
  message: string;
  rel: string;
  lines: DiffLine[];
  added: number;
  removed: number;
  old_bytes: number;
  new_bytes: number;
}

export interface ConnectionResult {
  ok: boolean;
  error?: string | null;
  latencyMs?: number | null;
  [key: string]: unknown;
}

export interface ModelList {
  models: string[];
  locked?: string | null; // a text when the endpoint fixes the model
  error?: string | null;
  [key: string]: unknown;
}

export interface PingResult {
  ok: boolean;
  msg?: string;
  [key: string]: unknown;
}

export interface BuildFlavor {
  name: string;
  git_sha?: string;
  version?: string;
  tagline?: string;
  git_date?: string;
  [key: string]: unknown;
}

export interface EmojiState {
  slots: Record<string, string>;
  images: Record<string, string>;
}

export interface SkillsStatus {
  ver: string | number | null;
  count: number;
  dir?: string;
  [key: string]: unknown;
}

export interface SkillsSyncResult {
  installed: boolean;
  ver: string | number | null;
  count: number;
  message?: string;
  [key: string]: unknown;
}

export interface McpConfigView {
  servers: { name: string; [key: string]: unknown }[];
  [key: string]: unknown;
}

export interface McpTestReport {
  results: unknown[];
  problems: unknown[];
  [key: string]: unknown;
}

export interface RemoteStatus {
  enabled: boolean;
  relay: string;
  has_token: boolean;
  online: boolean;
  last_ok_ms?: number | null;
  last_error?: string | null;
  queued?: number;
  cursor?: unknown;
  [key: string]: unknown;
}

export interface ProvisionResult {
  phoneUrl: string;
  [key: string]: unknown;
}

export interface DiagSnapshot {
  version?: string;
  git_sha?: string;
  flavor?: string;
  os?: string;
  arch?: string;
  config?: { model?: string; base_host?: string; api_format?: string; has_key?: boolean; [key: string]: unknown };
  errors?: unknown[];
  sessions?: unknown[];
  diag?: unknown[];
  [key: string]: unknown;
}

export interface PreviewText {
  path: string;
  text: string;
  truncated: boolean;
  bytes: number;
}

export interface HealthCheck {
  pending: boolean;
  version?: string;
  ok: boolean;
  checks: { name: string; ok: boolean; detail?: string }[];
  [key: string]: unknown;
}

export interface RollbackTarget {
  version: string;
  path: string;
  stampMs: number;
  sizeBytes: number;
  [key: string]: unknown;
}

export interface HoldEntry {
  version: string;
  heldAtMs: number;
  rolledBackTo?: string | null;
  [key: string]: unknown;
}

export interface ApprovalRequest {
  id: string;
  key: string;
  tool: string;
  input: unknown;
  reason?: string | null;
  level?: string | null;
  level_label?: string | null;
  tool_use_id?: string | null;
  [key: string]: unknown;
}

export type UpdateProgress =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

// Payloads of the events the page subscribes to.
export interface EventPayloads {
  'session-event': SessionEventRecord;
  'session-delta': { key: string; kind: string; text: string };
  'session-stderr': { key: string; line: string };
  'session-exit': { key: string; code: number | null; reason?: string | null };
  'session-approval': ApprovalRequest;
  'update-download-progress': UpdateProgress;
}
