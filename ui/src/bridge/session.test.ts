import { afterEach, describe, expect, it } from 'vitest';
import { checkpointUndo, emojiSet, remoteConfigSet, updateBootStage } from './commands';
import { interruptSession, sendMessage, sessionBackend, sessionStatus, setSessionBackend, startSession, stopSession } from './session';
import { setTransport, type Transport } from './transport';

function recorder() {
  const calls: [string, unknown][] = [];
  const t: Transport = {
    kind: 'custom',
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      return cmd.endsWith('_start') ? 'k1' : null;
    },
    listen: () => () => {},
    appVersion: async () => '',
    setTitle: async () => {},
    setTheme: async () => {},
  };
  setTransport(t);
  return calls;
}

describe('the session back end switch', () => {
  afterEach(() => {
    setSessionBackend('native');
    setTransport();
  });

  it.each([
    ['cli', 'cli'],
    ['native', 'native'],
    ['CLI', 'native'],
    ['', 'native'],
    [undefined, 'native'],
    [null, 'native'],
  ])('%j selects %s', (value, want) => {
    setSessionBackend(value);
    expect(sessionBackend()).toBe(want);
  });

  it('routes the native back end to the agent commands', async () => {
    const calls = recorder();
    setSessionBackend('native');
    expect(await startSession()).toBe('k1');
    await sendMessage('k1', '你好', ['data:image/png;base64,AA']);
    await interruptSession('k1');
    await stopSession('k1');
    expect(await sessionStatus('k1')).toBeNull();
    expect(calls).toEqual([
      ['agent_start', {}],
      ['agent_send', { key: 'k1', text: '你好', images: ['data:image/png;base64,AA'] }],
      ['agent_interrupt', { key: 'k1' }],
      ['agent_stop', { key: 'k1' }],
      ['agent_status', { key: 'k1' }],
    ]);
  });

  it('routes the cli back end to the session commands: no pictures, interrupt stops', async () => {
    const calls = recorder();
    setSessionBackend('cli');
    await startSession();
    await sendMessage('k1', 'hi', ['data:image/png;base64,AA']);
    await interruptSession('k1');
    await sessionStatus('k1');
    expect(calls).toEqual([
      ['session_start', {}],
      ['session_send', { key: 'k1', text: 'hi' }],
      ['session_stop', { key: 'k1' }],
      ['session_status', { key: 'k1' }],
    ]);
  });

  it('reads the back end at every call', async () => {
    const calls = recorder();
    setSessionBackend('cli');
    const first = stopSession('a');
    setSessionBackend('native');
    await first;
    await stopSession('b');
    expect(calls.map((c) => c[0])).toEqual(['session_stop', 'agent_stop']);
  });
});

describe('optional argument rules', () => {
  afterEach(() => setTransport());

  it('sends n as null when no step is given', async () => {
    const calls = recorder();
    await checkpointUndo('k');
    await checkpointUndo('k', 3);
    expect(calls).toEqual([
      ['checkpoint_undo', { key: 'k', n: null }],
      ['checkpoint_undo', { key: 'k', n: 3 }],
    ]);
  });

  it('leaves an empty token out of remote_config_set', async () => {
    const calls = recorder();
    await remoteConfigSet(true, 'https://relay', '');
    await remoteConfigSet(false, '', undefined);
    await remoteConfigSet(true, 'https://relay', 'tok');
    expect(calls).toEqual([
      ['remote_config_set', { enabled: true, relay: 'https://relay' }],
      ['remote_config_set', { enabled: false, relay: '' }],
      ['remote_config_set', { enabled: true, relay: 'https://relay', token: 'tok' }],
    ]);
  });

  it('always sends builtin and data to emoji_set, and the boot stage is frontend_loaded', async () => {
    const calls = recorder();
    await emojiSet('boot', null, null);
    await updateBootStage();
    expect(calls).toEqual([
      ['emoji_set', { slot: 'boot', builtin: null, data: null }],
      ['update_boot_stage', { stage: 'frontend_loaded' }],
    ]);
  });
});
