// The settings card's test and save: one of each at a time, with their visible states.
import { useCallback, useState } from 'react';
import { errorText, saveSettings, testConnection, type ConnectionResult, type Settings } from '../bridge';

export type SaveState = 'idle' | 'saving' | 'saved' | 'error';

export function useSaveAndTest() {
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<ConnectionResult | null>(null);
  const [saveState, setSaveState] = useState<SaveState>('idle');
  const [saveError, setSaveError] = useState('');

  const runTest = useCallback(async (settings: Settings) => {
    setTesting(true);
    try {
      setTestResult(await testConnection(settings));
    } catch (e) {
      setTestResult({ ok: false, error: errorText(e) });
    } finally {
      setTesting(false);
    }
  }, []);

  // Answers whether the save went through; the back end's answer is not read.
  const save = useCallback(async (settings: Settings): Promise<boolean> => {
    setSaveState('saving');
    setSaveError('');
    try {
      await saveSettings(settings);
      setSaveState('saved');
      return true;
    } catch (e) {
      setSaveError(errorText(e));
      setSaveState('error');
      return false;
    }
  }, []);

  return { testing, testResult, runTest, saveState, saveError, save };
}
