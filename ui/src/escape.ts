// The one Escape stack of the page. Everything that closes or answers on Escape registers a layer
// here instead of listening to the window itself, so that one key press reaches exactly one layer:
// the topmost that is shown. Levels, from the top:
//   overlay   the closable settings overlay of the main screen
//   approval  the approval dialog of the visible session pane
//   panel     the side panel (preview, checkpoints) of the visible session pane
// A layer takes part only while it is active: a hidden pane registers its layers inactive (or not at
// all), so Escape never answers a dialog the user cannot see. Within one level the layer registered
// last is on top.
//
// Two things keep the key from the stack:
// - a focused control that handles Escape itself (a rename box) calls `event.preventDefault()` in its
//   own key handler, which runs before the window's listener;
// - input-method composition (isComposing, or key code 229): the key belongs to the input method.
import { useLayoutEffect, useRef } from 'react';

export const ESCAPE_LEVEL = { panel: 10, approval: 20, overlay: 30 } as const;

export interface EscapeLayer {
  // Shows or hides the layer without losing its place in the order.
  setActive(active: boolean): void;
  setHandler(onEscape: () => void): void;
  remove(): void;
}

interface Entry {
  level: number;
  seq: number;
  active: boolean;
  onEscape: () => void;
}

interface KeyLike {
  key: string;
  keyCode?: number;
  isComposing?: boolean;
  defaultPrevented?: boolean;
  preventDefault(): void;
  stopPropagation(): void;
}

const entries: Entry[] = [];
let seq = 0;
let listening = false;

function onKeyDown(ev: Event): void {
  handleEscapeKey(ev as unknown as KeyLike);
}

function listen(): void {
  if (listening || typeof window === 'undefined') return;
  window.addEventListener('keydown', onKeyDown);
  listening = true;
}

function unlistenWhenEmpty(): void {
  if (!listening || entries.length > 0 || typeof window === 'undefined') return;
  window.removeEventListener('keydown', onKeyDown);
  listening = false;
}

// The topmost active layer, or none.
export function topEscapeLayer(): Entry | undefined {
  let top: Entry | undefined;
  for (const e of entries) {
    if (!e.active) continue;
    if (!top || e.level > top.level || (e.level === top.level && e.seq > top.seq)) top = e;
  }
  return top;
}

// Hands one key press to the topmost active layer; answers whether a layer took it.
export function handleEscapeKey(ev: KeyLike): boolean {
  if (ev.key !== 'Escape' && ev.key !== 'Esc') return false;
  if (ev.isComposing || ev.keyCode === 229) return false;
  if (ev.defaultPrevented) return false;
  const top = topEscapeLayer();
  if (!top) return false;
  ev.preventDefault();
  ev.stopPropagation();
  top.onEscape();
  return true;
}

export function pushEscapeLayer(level: number, onEscape: () => void, active = true): EscapeLayer {
  const entry: Entry = { level, seq: ++seq, active, onEscape };
  entries.push(entry);
  listen();
  return {
    setActive(a) {
      entry.active = a;
    },
    setHandler(h) {
      entry.onEscape = h;
    },
    remove() {
      const i = entries.indexOf(entry);
      if (i >= 0) entries.splice(i, 1);
      unlistenWhenEmpty();
    },
  };
}

// A layer for as long as the calling component is mounted; `active` follows the component's own
// notion of being shown. The latest `onEscape` is always the one called. Both follow in the commit
// that changes what is shown (layout effects), so a key pressed as soon as a pane is hidden or shown
// already reaches the layers of what the user sees.
export function useEscapeLayer(level: number, active: boolean, onEscape: () => void): void {
  const layer = useRef<EscapeLayer | null>(null);
  const handler = useRef(onEscape);
  handler.current = onEscape;
  useLayoutEffect(() => {
    const l = pushEscapeLayer(level, () => handler.current(), false);
    layer.current = l;
    return () => {
      l.remove();
      layer.current = null;
    };
  }, [level]);
  useLayoutEffect(() => {
    layer.current?.setActive(active);
  }, [active, level]);
}
