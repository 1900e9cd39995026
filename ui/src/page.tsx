import { lazy, StrictMode, Suspense } from 'react';
import { createRoot } from 'react-dom/client';
import * as bridge from './bridge';

// Starts the page program; `styles` is the shared style sheet, asked for by the entry before this
// chunk. The screens wait for it, so they never show unstyled.
export function startPage(styles: Promise<unknown>): void {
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

  // Only in the page built for the test host: the release build drops this and the module it loads.
  if (__VELMO_TEST_PAGE__ && window.location.hash.startsWith('#velmo-pane='))
    void Promise.all([styles, import('./session/testMount')]).then(([, m]) => m.mountTestPane());

  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <Suspense fallback={null}>
        <AppRoot />
      </Suspense>
    </StrictMode>,
  );
}
