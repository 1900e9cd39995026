// One small operation per back-end command the page calls. A rejected call carries the back end's
// message as a string; callers show it behind their own words.
import { transport, type Unsubscribe } from './transport';
import type {
  BuildFlavor,
  Checkpoint,
  CheckpointDiff,
  ConnectionResult,
  DiagSnapshot,
  EmojiState,
  EventPayloads,
  HealthCheck,
  HistoryBucket,
  HistoryItem,
  HoldEntry,
  McpConfigView,
  McpTestReport,
  ModelList,
  PingResult,
  PreviewText,
  ProvisionResult,
  RemoteStatus,
  RollbackTarget,
  SessionEventRecord,
  Settings,
  SkillsStatus,
  SkillsSyncResult,
} from './types';

// Calls one command with one argument object ({} for commands without arguments).
export function invokeCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport().invoke(cmd, args) as Promise<T>;
}

export const EVENTS = {
  sessionEvent: 'session-event',
  sessionDelta: 'session-delta',
  sessionStderr: 'session-stderr',
  sessionExit: 'session-exit',
  sessionApproval: 'session-approval',
  updateDownloadProgress: 'update-download-progress',
} as const;

export type EventName = keyof EventPayloads;

// Subscribes to one event; the answer unsubscribes (call it when the subscriber is taken down).
export function listenEvent<E extends EventName>(event: E, cb: (payload: EventPayloads[E]) => void): Unsubscribe {
  return transport().listen(event, cb as (payload: unknown) => void);
}

// The test host's event stream: opened at page start, so the first events of a session are not
// lost before the first subscriber; tests wait until it is connected.
export function openEventStream(): void {
  transport().openEvents?.();
}
export const eventStreamConnected = (): boolean => transport().eventsConnected?.() ?? true;

// The desktop facilities the page uses besides the commands.
export const appVersion = (): Promise<string> => transport().appVersion();
export const setWindowTitle = (title: string): Promise<void> => transport().setTitle(title);
// The updater's answer for a newer release (null: none); a transport without an updater answers null.
export async function updaterCheck(timeoutMs: number): Promise<unknown> {
  const t = transport();
  return t.updaterCheck ? t.updaterCheck(timeoutMs) : null;
}

// ---------------------------------------------------------------- agent and history

export const agentApprove = (a: { id: string; allow: boolean; remember: boolean; tool: string; key: string }) =>
  invokeCommand<null>('agent_approve', { id: a.id, allow: a.allow, remember: a.remember, tool: a.tool, key: a.key });
export const agentResume = (key: string) => invokeCommand<null>('agent_resume', { key });

export const checkpointList = (key: string) => invokeCommand<Checkpoint[]>('checkpoint_list', { key });
// Without a step number the last step is undone (n is sent as null).
export const checkpointUndo = (key: string, n?: number | null) =>
  invokeCommand<string>('checkpoint_undo', { key, n: n ?? null });
export const checkpointDiff = (key: string, n: number, rel: string) =>
  invokeCommand<CheckpointDiff>('checkpoint_diff', { key, n, rel });

export const historyList = (bucket: HistoryBucket) => invokeCommand<HistoryItem[]>('history_list', { bucket });
export const historyRename = (key: string, title: string) => invokeCommand<null>('history_rename', { key, title });
export const historyMove = (key: string, to: HistoryBucket) => invokeCommand<null>('history_move', { key, to });
export const historyPurge = (key: string) => invokeCommand<null>('history_purge', { key });
export const historyRead = (key: string) => invokeCommand<SessionEventRecord[]>('history_read', { key });
export const sessionImage = (key: string, file: string) => invokeCommand<string>('session_image', { key, file });

// ---------------------------------------------------------------- settings and providers

export const loadSettings = () => invokeCommand<Settings | null>('load_settings');
export const saveSettings = (settings: Settings) => invokeCommand<Settings>('save_settings', { settings });
export const testConnection = (settings: Settings) => invokeCommand<ConnectionResult>('test_connection', { settings });
export const listModels = (baseUrl: string, apiKey: string, apiFormat: string) =>
  invokeCommand<ModelList>('list_models', { baseUrl, apiKey, apiFormat });
export const listProviders = () => invokeCommand<unknown[]>('list_providers');
export const probeProvider = (providerId: string, baseUrl: string, apiKey: string, model: string) =>
  invokeCommand<unknown>('probe_provider', { providerId, baseUrl, apiKey, model });
export const runSelfCheck = () => invokeCommand<unknown>('run_self_check');
export const repairConfig = () => invokeCommand<unknown>('repair_config');
export const pingGateway = (baseUrl: string) => invokeCommand<PingResult>('ping_gateway', { baseUrl });
export const buildFlavor = () => invokeCommand<BuildFlavor>('build_flavor');
export const moodCheck = () => invokeCommand<{ daysAway: number }>('mood_check');
export const openExternal = (url: string) => invokeCommand<null>('open_external', { url });

// builtin and data are always sent, null for the one not given.
export const emojiState = () => invokeCommand<EmojiState | null>('emoji_state');
export const emojiSet = (slot: string, builtin: string | null, data: string | null) =>
  invokeCommand<EmojiState | null>('emoji_set', { slot, builtin, data });

// ---------------------------------------------------------------- skills, MCP, remote

export const skillsStatus = () => invokeCommand<SkillsStatus>('skills_status');
export const skillsSync = () => invokeCommand<SkillsSyncResult>('skills_sync');
export const skillsOpenDir = () => invokeCommand<null>('skills_open_dir');

export const mcpConfig = () => invokeCommand<McpConfigView>('mcp_config');
export const mcpTest = () => invokeCommand<McpTestReport>('mcp_test');
export const mcpOpenConfig = () => invokeCommand<null>('mcp_open_config');

export const remoteStatus = () => invokeCommand<RemoteStatus>('remote_status');
// An empty token is left out, so the stored one stays.
export function remoteConfigSet(enabled: boolean, relay: string, token?: string | null): Promise<RemoteStatus> {
  const args: Record<string, unknown> = { enabled, relay };
  if (token) args.token = token;
  return invokeCommand<RemoteStatus>('remote_config_set', args);
}
export const remoteProvision = () => invokeCommand<ProvisionResult>('remote_provision');

// ---------------------------------------------------------------- diagnostics, preview, voice

export const diagSnapshot = () => invokeCommand<DiagSnapshot>('diag_snapshot');
export const diagReport = () => invokeCommand<string>('diag_report');
export const diagOpenDir = () => invokeCommand<null>('diag_open_dir');

export const previewReadText = (path: string) => invokeCommand<PreviewText>('preview_read_text', { path });
export const previewOpen = (path: string) => invokeCommand<null>('preview_open', { path });

export const asrStart = () => invokeCommand<number>('asr_start');

// ---------------------------------------------------------------- updates

export const updateBootStage = () => invokeCommand<boolean>('update_boot_stage', { stage: 'frontend_loaded' });
export const updateHealthCheck = () => invokeCommand<HealthCheck>('update_health_check');
export const updateMarkHealthy = () => invokeCommand<unknown>('update_mark_healthy');
export const updateIsVersionBlocked = (version: string) =>
  invokeCommand<boolean>('update_is_version_blocked', { version });
export const updateDownloadAndLaunch = (manifest: unknown, expectedVersion: string) =>
  invokeCommand<null>('update_download_and_launch', { manifest, expectedVersion });
export const updateRollbackTargets = () => invokeCommand<RollbackTarget[]>('update_rollback_targets');
export const updateRollbackStart = (version: string) => invokeCommand<null>('update_rollback_start', { version });
export const updateRollbackHolds = () => invokeCommand<HoldEntry[]>('update_rollback_holds');
export const updateClearRollbackHold = (version: string) =>
  invokeCommand<null>('update_clear_rollback_hold', { version });
