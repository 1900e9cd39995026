import { lazy, StrictMode, Suspense } from 'react';
import { createRoot } from 'react-dom/client';
import * as bridge from './bridge';

// The first frame needs nothing but the critical style inlined in index.html (the theme's page
// background), so nothing here may hold it up: the shared style sheet and the screens come as files
// of their own, loaded after it. The sheet is asked for first, so it stays ahead of the screens' own
// sheets in the cascade, and the screens wait for it, so they never show unstyled.
const styles = import('./styles/theme.css');
const AppRoot = lazy(() =>
  Promise.all([styles, import('./start/AppRoot')]).then(([, m]) => ({ default: m.AppRoot })),
);

// The image-slot store loads once when the page starts; every slot shows its fallback until then.
void bridge.loadImageSlots();
void bridge.loadProductName();

// A page served by the browser test host (no desktop bridge, so the loopback transport) hands its
// bridge module to the browser tests, which drive the page through it. The window's page never has it.
if (bridge.transport().kind === 'loopback') {
  bridge.openEventStream();
  Object.defineProperty(window, '__velmoTest', { value: Object.freeze({ ...bridge }), enumerable: false });
}

if (window.location.hash.startsWith('#velmo-pane='))
  void Promise.all([styles, import('./session/testMount')]).then(([, m]) => m.mountTestPane());

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Suspense fallback={null}>
      <AppRoot />
    </Suspense>
  </StrictMode>,
);
