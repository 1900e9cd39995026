// The empty page of a session pane: a greeting by the days away and, except in a replay, the
// starting prompts; a click hands the prompt's text to the pane (nothing is sent).
import { slotImage, useImageSlots } from '../bridge';
import { greeting, STARTERS } from './greetings';
import './prompts.css';

export interface EmptyPageProps {
  daysAway: number;
  replay?: boolean;
  onPick?: (text: string) => void;
}

export function EmptyPage({ daysAway, replay = false, onPick }: EmptyPageProps) {
  useImageSlots();
  const g = greeting(daysAway);
  return (
    <div className="chat-empty">
      <img
        className="chat-empty-cat"
        data-slot={g.slot}
        src={slotImage(g.slot)}
        alt=""
        draggable={false}
        style={g.grey > 0 ? { filter: `grayscale(${g.grey})` } : undefined}
      />
      <div className="chat-empty-title">{g.title}</div>
      <div className="chat-empty-sub">{g.line}</div>
      {!replay && (
        <div className="guide-starters">
          {STARTERS.map((s) => (
            <button type="button" key={s.label} className="guide-card" title={s.text} onClick={() => onPick?.(s.text)}>
              <span className="guide-card-label">{s.label}</span>
              <span className="guide-card-text">{s.text}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
