// Escape closes a side panel of the visible session pane; a hidden tab's panel stays put.
import { createContext, useContext } from 'react';
import { ESCAPE_LEVEL, useEscapeLayer } from '../escape';

// True inside a session pane that is not the active tab; the chat root provides it per tab.
export const PaneHiddenContext = createContext(false);

export function useSidePanelEscape(onClose: () => void): void {
  const hidden = useContext(PaneHiddenContext);
  useEscapeLayer(ESCAPE_LEVEL.panel, !hidden, onClose);
}
