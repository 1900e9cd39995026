// The settings form (first-run and as the main screen's overlay).
import { useEscapeLayer, ESCAPE_LEVEL } from '../escape';
import type { Settings } from '../bridge';

export interface SettingsScreenProps {
  initial: Settings | null;
  firstRun: boolean;
  onSaved: (s: Settings) => void;
  onCancel?: () => void;
}

export function SettingsScreen({ firstRun, onCancel }: SettingsScreenProps) {
  const closable = !firstRun && !!onCancel;
  useEscapeLayer(ESCAPE_LEVEL.overlay, closable, () => onCancel?.());
  return (
    <div className="screen-center">
      <div className="card settings-card" data-sttab="conn">
        <h2>{firstRun ? '初始配置' : '设置'}</h2>
      </div>
    </div>
  );
}
