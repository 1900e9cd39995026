// The page's root: decides at every start which screen the user sees, and tells the update
// machinery that the page has loaded.
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import {
  applyTheme,
  errorText,
  loadSettings,
  normaliseTheme,
  runSelfCheck,
  setSessionBackend,
  slotImage,
  useImageSlots,
  type Settings,
} from '../bridge';
import { brokenConfigReport, failedBootReport, type SelfCheckReport } from './boot';
import { ConnectScreen } from './ConnectScreen';
import { MainScreen } from './MainScreen';
import { SelfCheckScreen } from './SelfCheckScreen';
import { confirmHealthyStart, reportFrontendLoaded } from './updates';
import './start.css';

const SettingsScreen = lazy(() => import('../settings/SettingsScreen').then((m) => ({ default: m.SettingsScreen })));

export type Screen = 'boot' | 'selfcheck' | 'connect' | 'settings-first' | 'main';

function BootScreen() {
  useImageSlots();
  return (
    <div className="boot-screen">
      <img className="boot-logo" data-slot="boot" src={slotImage('boot')} alt="" draggable={false} />
      <div className="boot-text">Velmo 启动中…</div>
    </div>
  );
}

export function AppRoot() {
  const [screen, setScreen] = useState<Screen>('boot');
  const [report, setReport] = useState<SelfCheckReport | null>(null);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [cfgVersion, setCfgVersion] = useState(0);
  const [checking, setChecking] = useState(false);
  const started = useRef(false);

  const applySettings = useCallback((s: Settings | null | undefined) => {
    if (s) {
      setSettings(s);
      setSessionBackend(s.backend);
      applyTheme(normaliseTheme(s.theme));
    }
    return s ?? null;
  }, []);

  const settingsChanged = useCallback(
    (s: Settings) => {
      applySettings(s);
      setCfgVersion((v) => v + 1);
    },
    [applySettings],
  );

  const bootProcedure = useCallback(async () => {
    setChecking(true);
    let loaded: Settings | null | undefined;
    try {
      loaded = await loadSettings();
    } catch (e) {
      // A config.json that cannot be read: the rest is still checked, and "去设置" starts afresh.
      const loadError = errorText(e);
      let r: SelfCheckReport;
      try {
        r = (await runSelfCheck()) as SelfCheckReport;
      } catch (e2) {
        r = failedBootReport(errorText(e2));
      }
      setReport(brokenConfigReport(r, loadError));
      setScreen('selfcheck');
      setChecking(false);
      return;
    }
    try {
      const s = applySettings(loaded);
      const r = (await runSelfCheck()) as SelfCheckReport;
      setReport(r);
      if (!r.cli_ok && s?.backend === 'cli') {
        setScreen('selfcheck');
        return;
      }
      setScreen(s ? 'main' : 'connect');
    } catch (e) {
      setReport(failedBootReport(errorText(e)));
      setScreen('selfcheck');
    } finally {
      setChecking(false);
    }
  }, [applySettings]);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      const updating = await reportFrontendLoaded();
      await bootProcedure();
      if (updating) await confirmHealthyStart();
    })();
  }, [bootProcedure]);

  // A config.json that still cannot be read opens the settings with their defaults; the save keeps
  // the broken file aside.
  const goSettings = async () => {
    try {
      applySettings(await loadSettings());
    } catch {
      setSettings(null);
    }
    setScreen('settings-first');
  };

  switch (screen) {
    case 'boot':
      return <BootScreen />;
    case 'connect':
      return (
        <ConnectScreen
          initial={settings}
          onConnected={(s) => {
            settingsChanged(s);
            setScreen('main');
          }}
          onManualSetup={() => setScreen('settings-first')}
        />
      );
    case 'selfcheck':
      return (
        <SelfCheckScreen
          report={report}
          checking={checking}
          onRecheck={() => void bootProcedure()}
          onRepaired={() => void bootProcedure()}
          onGoSettings={() => void goSettings()}
        />
      );
    case 'settings-first':
      return (
        <Suspense fallback={null}>
          <SettingsScreen
            initial={settings}
            firstRun
            onSaved={(s) => {
              settingsChanged(s);
              void bootProcedure();
            }}
          />
        </Suspense>
      );
    case 'main':
      return <MainScreen settings={settings} cfgVersion={cfgVersion} onSettingsChanged={settingsChanged} />;
  }
}
