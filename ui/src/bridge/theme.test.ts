import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyTheme, currentTheme, normaliseTheme, THEME_STORAGE_KEY } from './theme';
import { setTransport, type Transport } from './transport';

describe('normaliseTheme', () => {
  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['Light', 'dark'],
    ['LIGHT', 'dark'],
    [' light', 'dark'],
    ['', 'dark'],
    [undefined, 'dark'],
    [null, 'dark'],
    [1, 'dark'],
  ])('%j → %s', (v, want) => {
    expect(normaliseTheme(v)).toBe(want);
  });
});

// A minimal document root and local storage, enough for the theme helpers.
function fakeDom(storageThrows = false) {
  const attrs = new Map<string, string>();
  const root = {
    getAttribute: (k: string) => attrs.get(k) ?? null,
    setAttribute: (k: string, v: string) => void attrs.set(k, v),
    removeAttribute: (k: string) => void attrs.delete(k),
  };
  const stored = new Map<string, string>();
  vi.stubGlobal('document', { documentElement: root });
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => stored.get(k) ?? null,
    setItem: (k: string, v: string) => {
      if (storageThrows) throw new Error('QuotaExceededError');
      stored.set(k, v);
    },
  });
  return { attrs, stored };
}

function themeRecorder(fail = false) {
  const calls: string[] = [];
  const t: Transport = {
    kind: 'custom',
    invoke: async () => null,
    listen: () => () => {},
    appVersion: async () => '',
    setTitle: async () => {},
    setTheme: async (theme) => {
      calls.push(theme);
      if (fail) throw 'no window';
    },
  };
  setTransport(t);
  return calls;
}

describe('applyTheme', () => {
  beforeEach(() => vi.unstubAllGlobals());
  afterEach(() => {
    vi.unstubAllGlobals();
    setTransport();
  });

  it('sets the attribute for light, removes it for dark, stores and tells the window', () => {
    const { attrs, stored } = fakeDom();
    const calls = themeRecorder();
    applyTheme('light');
    expect(attrs.get('data-theme')).toBe('light');
    expect(stored.get(THEME_STORAGE_KEY)).toBe('light');
    expect(currentTheme()).toBe('light');
    applyTheme('dark');
    expect(attrs.has('data-theme')).toBe(false);
    expect(stored.get(THEME_STORAGE_KEY)).toBe('dark');
    expect(currentTheme()).toBe('dark');
    expect(calls).toEqual(['light', 'dark']);
  });

  it('treats other values as dark', () => {
    const { attrs, stored } = fakeDom();
    themeRecorder();
    applyTheme('light');
    applyTheme('Light');
    expect(attrs.has('data-theme')).toBe(false);
    expect(stored.get(THEME_STORAGE_KEY)).toBe('dark');
  });

  it('ignores a failing storage and a failing window call', async () => {
    const { attrs } = fakeDom(true);
    themeRecorder(true);
    expect(() => applyTheme('light')).not.toThrow();
    expect(attrs.get('data-theme')).toBe('light');
    await Promise.resolve();
  });
});
