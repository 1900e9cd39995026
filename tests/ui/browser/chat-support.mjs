// Pieces the chat-area browser tests share: settings that point the back end at the scripted model,
// a page that has gone through start-up into the chat area, and a recording opener.
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { ipcFromPage, waitForPage } from './support.mjs';

export function settingsFor(model, extra = {}) {
  return {
    baseUrl: model.base, apiKey: 'sk-test-key', model: 'fake-model', backend: 'native',
    provider: 'custom', priceInPerMtok: null, priceOutPerMtok: null, contextWindow: null, apiFormat: 'anthropic',
    theme: 'dark', extraRoots: [], autoApprove: false, permissionMode: 'standard', ...extra,
  };
}

// Stores settings through the back end, then loads the page afresh so start-up goes into the chat area
// and its first tab.
export async function openChat(page, host, settings) {
  await page.goto(host.url);
  const saved = await ipcFromPage(page, 'save_settings', { settings });
  if (!saved.ok) throw new Error(`save_settings: ${saved.error}`);
  await page.goto(host.url);
  await waitForPage(page, () => window.__velmoTest?.eventStreamConnected?.());
  await page.waitForSelector('.chat-root');
  return waitForTabCount(page, 1);
}

export function tabKeys(page) {
  return page.$$eval('.chat-root .tabs .tab', (tabs) => tabs.map((t) => t.getAttribute('data-key')));
}

export async function waitForTabCount(page, n) {
  await waitForPage(page, (count) => document.querySelectorAll('.chat-root .tabs .tab').length === count, n);
  return tabKeys(page);
}

export const pane = (key) => `.chat-wrap[data-skey="${key}"]`;

// Types a message into the pane of `key` and sends it with Enter.
export async function send(page, key, text) {
  const box = page.locator(`${pane(key)} .chat-input textarea`);
  await box.fill(text);
  await box.press('Enter');
}

export async function agentStatus(page, key) {
  const r = await ipcFromPage(page, 'agent_status', { key });
  if (!r.ok) throw new Error(`agent_status: ${r.error}`);
  return r.value;
}

// Whether the host knows a command yet: later back-end work adds history, preview and voice.
export async function hasCommand(page, cmd, args = {}) {
  const r = await ipcFromPage(page, cmd, args);
  return !(r.ok === false && typeof r.error === 'string' && r.error === `Command ${cmd} not found`);
}

// A recording xdg-open in a folder of its own: it notes its arguments and opens nothing. Put `dir`
// first on PATH while the host starts; `opened()` reads what it was asked to open.
export function recordingOpener() {
  const dir = mkdtempSync(path.join(tmpdir(), 'velmo-opener-'));
  const log = path.join(dir, 'opened.txt');
  writeFileSync(path.join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${log}"\n`);
  chmodSync(path.join(dir, 'xdg-open'), 0o755);
  return {
    dir,
    opened: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
    async waitOpened(target, timeout = 10000) {
      const deadline = Date.now() + timeout;
      while (!this.opened().includes(target)) {
        if (Date.now() > deadline) throw new Error(`${target} never reached xdg-open`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

// startHost with the recording opener first on its PATH.
export async function startHostWithOpener(startHost, opener) {
  const saved = process.env.PATH;
  process.env.PATH = `${opener.dir}:${saved}`;
  try {
    return await startHost();
  } finally {
    process.env.PATH = saved;
  }
}
