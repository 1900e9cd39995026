// Escape closes a side panel of the visible session pane. A hidden tab's panel stays put.
import { createContext, useContext, useEffect, useRef } from 'react';

// True inside a session pane that is not the active tab; the chat root provides it per tab.
export const PaneHiddenContext = createContext(false);

export function useSidePanelEscape(onClose: () => void): void {
  const hidden = useContext(PaneHiddenContext);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (hidden) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      close.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [hidden]);
}
