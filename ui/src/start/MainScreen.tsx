// The working window: update banner, status bar, the chat area (made anew at every settings change)
// and the settings overlay behind "⚙ 设置".
import { lazy, Suspense, useEffect, useState } from 'react';
import { buildFlavor, setWindowTitle, type Settings } from '../bridge';
import { StatusBar } from '../prompts';
import { ChatRoot as ChatArea } from '../chat/ChatRoot';
import { UpdateBanner } from './UpdateBanner';
import { checkForUpdate, releasePendingUpdate, UPDATE_CHECK_DELAY_MS, type UpdateOffer } from './updates';

const SettingsScreen = lazy(() => import('../settings/SettingsScreen').then((m) => ({ default: m.SettingsScreen })));

export interface MainScreenProps {
  settings: Settings | null;
  cfgVersion: number;
  onSettingsChanged: (s: Settings) => void;
}

export function MainScreen({ settings, cfgVersion, onSettingsChanged }: MainScreenProps) {
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [overlay, setOverlay] = useState(false);

  useEffect(() => {
    buildFlavor().then(
      (f) => {
        if (f && typeof f.name === 'string' && f.name) setWindowTitle(f.name).catch(() => {});
      },
      () => {},
    );
  }, []);

  useEffect(() => {
    let shown = true;
    const timer = setTimeout(() => {
      void checkForUpdate().then((o) => {
        if (shown && o) setOffer(o);
      });
    }, UPDATE_CHECK_DELAY_MS);
    return () => {
      shown = false;
      clearTimeout(timer);
      releasePendingUpdate();
    };
  }, []);

  return (
    <div className="main-screen">
      {offer && <UpdateBanner info={offer} onDismiss={() => setOffer(null)} />}
      <StatusBar settings={settings} />
      <div className="main-body">
        <ChatArea key={cfgVersion} />
        <div className="corner-actions">
          <button type="button" className="btn btn-ghost btn-mini corner-settings" title="设置" onClick={() => setOverlay(true)}>
            <span aria-hidden="true">⚙</span><span className="corner-settings-label"> 设置</span>
          </button>
        </div>
      </div>
      {overlay && (
        <div className="settings-overlay">
          <Suspense fallback={null}>
            <SettingsScreen
              initial={settings}
              firstRun={false}
              onSaved={(s) => {
                onSettingsChanged(s);
                setOverlay(false);
              }}
              onCancel={() => setOverlay(false)}
            />
          </Suspense>
        </div>
      )}
    </div>
  );
}
