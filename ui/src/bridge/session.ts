// The page-wide choice between the two session back ends: the own agent ("native") or the coding
// CLI child ("cli"). The wrappers read it at every call, so a change applies from the next call on.
import { invokeCommand } from './commands';
import type { SessionBackend, SessionStatus } from './types';

let backend: SessionBackend = 'native';

// "cli" selects the coding CLI; every other value (other case, empty, absent) selects the agent.
export function setSessionBackend(value: unknown): void {
  backend = value === 'cli' ? 'cli' : 'native';
}

export function sessionBackend(): SessionBackend {
  return backend;
}

export function startSession(): Promise<string> {
  return invokeCommand<string>(backend === 'cli' ? 'session_start' : 'agent_start');
}

// Pictures are data URLs; the coding CLI takes text only, so they are not sent there.
export async function sendMessage(key: string, text: string, images: string[] = []): Promise<void> {
  if (backend === 'cli') await invokeCommand('session_send', { key, text });
  else await invokeCommand('agent_send', { key, text, images });
}

export async function stopSession(key: string): Promise<void> {
  await invokeCommand(backend === 'cli' ? 'session_stop' : 'agent_stop', { key });
}

// The coding CLI cannot be interrupted: its session is stopped instead.
export async function interruptSession(key: string): Promise<void> {
  await invokeCommand(backend === 'cli' ? 'session_stop' : 'agent_interrupt', { key });
}

// null when the session is not running.
export function sessionStatus(key: string): Promise<SessionStatus | null> {
  return invokeCommand<SessionStatus | null>(backend === 'cli' ? 'session_status' : 'agent_status', { key });
}
