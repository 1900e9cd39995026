// The settings form's fields as texts and choices, where they start from, and what is sent back.
import type { Settings } from '../bridge';

export type PermissionMode = 'cautious' | 'standard' | 'full';
export type ApiFormat = 'anthropic' | 'openai';
export type ThemeChoice = 'dark' | 'light';

export interface FormFields {
  baseUrl: string;
  apiKey: string;
  model: string;
  backend: string;
  priceIn: string;
  priceOut: string;
  contextWindow: string;
  permissionMode: PermissionMode;
  extraRoots: string;
  apiFormat: ApiFormat;
  theme: ThemeChoice;
}

const numberText = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? String(v) : '');

function permissionOf(s: Partial<Settings>): PermissionMode {
  const m = s.permissionMode;
  if (m === 'cautious' || m === 'standard' || m === 'full') return m;
  return s.autoApprove === false ? 'standard' : 'full';
}

// The fields as they start from the current settings (none counts as an object without fields).
export function startValues(initial: Settings | null | undefined): FormFields {
  const s: Partial<Settings> = initial ?? {};
  return {
    baseUrl: typeof s.baseUrl === 'string' ? s.baseUrl : '',
    apiKey: typeof s.apiKey === 'string' ? s.apiKey : '',
    model: typeof s.model === 'string' ? s.model : '',
    backend: typeof s.backend === 'string' && s.backend ? s.backend : 'native',
    priceIn: numberText(s.priceInPerMtok),
    priceOut: numberText(s.priceOutPerMtok),
    contextWindow: numberText(s.contextWindow),
    permissionMode: permissionOf(s),
    extraRoots: Array.isArray(s.extraRoots) ? s.extraRoots.join('\n') : '',
    apiFormat: s.apiFormat === 'openai' ? 'openai' : 'anthropic',
    theme: s.theme === 'light' ? 'light' : 'dark',
  };
}

// A finite number of 0 or more; anything else (empty included) is null.
export function parsePrice(text: string): number | null {
  const t = text.trim();
  if (t === '') return null;
  const n = Number(t);
  return Number.isFinite(n) && n >= 0 ? n : null;
}

// A finite number above 0 and at most 2,000,000, rounded to a whole number; anything else is null.
export function parseContextWindow(text: string): number | null {
  const t = text.trim();
  if (t === '') return null;
  const n = Number(t);
  return Number.isFinite(n) && n > 0 && n <= 2000000 ? Math.round(n) : null;
}

// One folder a line (CR LF or LF), trimmed, blank lines dropped.
export function splitRoots(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

export function collectSettings(f: FormFields, initial: Settings | null | undefined): Settings {
  return {
    baseUrl: f.baseUrl.trim(),
    apiKey: f.apiKey.trim(),
    model: f.model.trim(),
    backend: f.backend,
    provider: typeof initial?.provider === 'string' ? initial.provider : '',
    priceInPerMtok: parsePrice(f.priceIn),
    priceOutPerMtok: parsePrice(f.priceOut),
    contextWindow: parseContextWindow(f.contextWindow),
    extraRoots: splitRoots(f.extraRoots),
    permissionMode: f.permissionMode,
    apiFormat: f.apiFormat,
    theme: f.theme,
  };
}
