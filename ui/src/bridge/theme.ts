// The colour theme: "dark" (default) or "light". It lives in the document root's data-theme
// attribute (read by the style sheet) and in local storage under "velmo-theme" (read by the page's
// inline script before the first paint of the next start).
import { transport } from './transport';
import type { Theme } from './types';

export const THEME_STORAGE_KEY = 'velmo-theme';

// "light" stays "light"; every other value, an absent one included, is "dark".
export function normaliseTheme(value: unknown): Theme {
  return value === 'light' ? 'light' : 'dark';
}

export function currentTheme(): Theme {
  if (typeof document === 'undefined') return 'dark';
  return document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
}

export function applyTheme(value: unknown): void {
  const theme = normaliseTheme(value);
  if (typeof document !== 'undefined') {
    const root = document.documentElement;
    if (theme === 'light') root.setAttribute('data-theme', 'light');
    else root.removeAttribute('data-theme');
  }
  try {
    localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // storage unavailable: the next start shows the dark default first
  }
  try {
    transport().setTheme(theme).catch(() => {});
  } catch {
    // the window's title bar keeps its colours
  }
}
