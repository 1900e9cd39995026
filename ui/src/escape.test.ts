import { afterEach, describe, expect, it } from 'vitest';
import { ESCAPE_LEVEL, handleEscapeKey, pushEscapeLayer, type EscapeLayer } from './escape';

function key(init: Partial<{ key: string; keyCode: number; isComposing: boolean; defaultPrevented: boolean }> = {}) {
  const ev = { key: 'Escape', prevented: false, stopped: false, ...init,
    preventDefault() { ev.prevented = true; }, stopPropagation() { ev.stopped = true; } };
  return ev;
}

const layers: EscapeLayer[] = [];
function layer(level: number, log: string[], name: string, active = true) {
  const l = pushEscapeLayer(level, () => log.push(name), active);
  layers.push(l);
  return l;
}

afterEach(() => {
  for (const l of layers.splice(0)) l.remove();
});

describe('the Escape stack', () => {
  it('goes to the topmost active layer only: overlay, then approval, then panel', () => {
    const log: string[] = [];
    const panel = layer(ESCAPE_LEVEL.panel, log, 'panel');
    const approval = layer(ESCAPE_LEVEL.approval, log, 'approval');
    const overlay = layer(ESCAPE_LEVEL.overlay, log, 'overlay');
    const ev = key();
    expect(handleEscapeKey(ev)).toBe(true);
    expect(ev.prevented && ev.stopped).toBe(true);
    overlay.remove();
    handleEscapeKey(key());
    approval.remove();
    handleEscapeKey(key());
    panel.remove();
    expect(handleEscapeKey(key())).toBe(false);
    expect(log).toEqual(['overlay', 'approval', 'panel']);
  });

  it('skips layers of hidden panes, even when they came later', () => {
    const log: string[] = [];
    layer(ESCAPE_LEVEL.approval, log, 'visible');
    const hidden = layer(ESCAPE_LEVEL.approval, log, 'hidden', false);
    handleEscapeKey(key());
    hidden.setActive(true);
    handleEscapeKey(key());
    expect(log).toEqual(['visible', 'hidden']);
  });

  it.each([
    ['another key', { key: 'Enter' }],
    ['input-method composition', { isComposing: true }],
    ['key code 229', { keyCode: 229 }],
    ['a focused control took it', { defaultPrevented: true }],
  ])('leaves the key alone: %s', (_name, init) => {
    const log: string[] = [];
    layer(ESCAPE_LEVEL.overlay, log, 'overlay');
    const ev = key(init);
    expect(handleEscapeKey(ev)).toBe(false);
    expect(ev.prevented).toBe(false);
    expect(log).toEqual([]);
  });
});
