// Browser tests and the pane benchmark open one pane on its own: "#velmo-pane=KEY" (add
// "&replay=1" for a replay, "&hidden=KEY2" for a second pane that stays hidden, as a pane of another
// tab does) on a page served by the test host, or under a host object that asks for it. Only the
// page built for the test host holds this module; the window's page has none of it.
import { StrictMode, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { agentResume, loadSettings, sessionBackend, setSessionBackend, startSession, stopSession, transport, type VelmoHost } from '../bridge';
import { SessionPane } from './SessionPane';

function paneParams(): { key: string; replay: boolean; hidden: string | null } | null {
  const m = /^#velmo-pane=([^&]*)(&replay=1)?(?:&hidden=([^&]*))?$/.exec(window.location.hash);
  return m ? { key: decodeURIComponent(m[1]), replay: !!m[2], hidden: m[3] ? decodeURIComponent(m[3]) : null } : null;
}

function TestPane({ first, replay: startReplay }: { first: string; replay: boolean }) {
  const [key, setKey] = useState(first);
  const [replay, setReplay] = useState(startReplay);
  const record = (name: string, value: unknown) => {
    const w = window as unknown as { __paneLog?: unknown[] };
    (w.__paneLog ??= []).push([name, value]);
  };
  return (
    <div style={{ position: 'fixed', inset: 0 }}>
      <SessionPane
        key={key}
        skey={key}
        hidden={false}
        replay={replay}
        onFirstUser={(t) => record('firstUser', t)}
        onTurnEnd={() => record('turnEnd', null)}
        onAttention={(f) => record('attention', f)}
        onState={(s) => record('state', s)}
        onRestart={async () => {
          await stopSession(key).catch(() => {});
          setReplay(false);
          setKey(await startSession());
        }}
        onResume={
          sessionBackend() === 'native'
            ? async () => {
                await agentResume(key);
                setReplay(false);
              }
            : undefined
        }
      />
    </div>
  );
}

export async function mountTestPane(): Promise<void> {
  const params = paneParams();
  const host = (window as { __velmo?: VelmoHost & { testPane?: boolean } }).__velmo;
  if (!params || !(transport().kind === 'loopback' || host?.testPane === true)) return;
  // The pane takes the session back end from the settings, as the chat area's panes do.
  setSessionBackend((await loadSettings().catch(() => null))?.backend);
  const root = document.createElement('div');
  root.id = 'velmo-test-pane';
  document.body.appendChild(root);
  createRoot(root).render(
    <StrictMode>
      <TestPane first={params.key} replay={params.replay} />
      {params.hidden !== null && <SessionPane skey={params.hidden} hidden={true} replay={false} />}
    </StrictMode>,
  );
}
