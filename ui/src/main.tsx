import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/theme.css';
import * as bridge from './bridge';
import { PlaceholderRoot } from './PlaceholderRoot';
import './sounds';

// The image-slot store loads once when the page starts; every slot shows its fallback until then.
void bridge.loadImageSlots();
void bridge.loadProductName();

// A page served by the browser test host (no desktop bridge, so the loopback transport) hands its
// bridge module to the browser tests, which drive the page through it. The window's page never has it.
if (bridge.transport().kind === 'loopback') {
  Object.defineProperty(window, '__velmoTest', { value: Object.freeze({ ...bridge }), enumerable: false });
}

if (window.location.hash.startsWith('#velmo-pane=')) void import('./session/testMount').then((m) => m.mountTestPane());

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <PlaceholderRoot />
  </StrictMode>,
);
