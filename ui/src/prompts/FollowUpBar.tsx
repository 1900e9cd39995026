// The row of follow-up suggestions after a turn; a click hands the text to the pane.
import './prompts.css';

export interface FollowUpBarProps {
  suggestions: readonly string[];
  onPick?: (text: string) => void;
}

export function FollowUpBar({ suggestions, onPick }: FollowUpBarProps) {
  return (
    <div className="guide-follow guide-in">
      <div className="guide-follow-hint">接下来你还可以让我…</div>
      <div className="guide-follow-list">
        {suggestions.map((s, i) => (
          <button type="button" key={`${i}:${s}`} className="guide-chip" title={s} onClick={() => onPick?.(s)}>
            {s}
          </button>
        ))}
      </div>
    </div>
  );
}
