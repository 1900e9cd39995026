// The start-up flow as a new user meets it, in chromium against the test host: the connect screen on a
// fresh data root, a provider and a pasted key leading to the main screen, the self-check screen for a
// broken coding CLI or a damaged config.json, the status bar's probe loop and the update banner.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  clockUntil, ipcFromPage, launchBrowser, shot, startFakeModel, startHost, waitFor, waitForPage,
} from './support.mjs';

let model;
let browser;
const hosts = [];

before(async () => {
  model = await startFakeModel();
});

after(async () => {
  await browser?.close();
  for (const h of hosts) assert.equal(await h.stop(), 0);
  await model?.stop();
});

// A host of its own for one test; the browser is shared.
async function host(opts) {
  const h = await startHost(opts);
  hosts.push(h);
  if (!browser) browser = await launchBrowser(h);
  return h;
}

// Screenshots in both themes, back to the theme the page had.
async function shotBoth(page, name) {
  const light = await page.evaluate(() => document.documentElement.getAttribute('data-theme') === 'light');
  await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
  await shot(page, `${name}-dark`);
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  await shot(page, `${name}-light`);
  if (!light) await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
}

const text = (page, sel) => page.$eval(sel, (e) => e.innerText);
const saveSettings = (page, settings) => ipcFromPage(page, 'save_settings', { settings });

test('a fresh data root shows the connect screen despite a damaged coding CLI', async () => {
  const h = await startHostCopy(1);
  const { page, problems } = browser;
  await page.goto(h.url);
  await page.waitForSelector('.conn-chip');
  assert.deepEqual(
    await page.$$eval('.conn-chip', (cs) => cs.map((c) => c.getAttribute('data-provider'))),
    ['volcengine', 'zhipu', 'kimi', 'deepseek', 'anthropic', 'lkeap', 'custom'],
  );
  assert.equal(await page.$$eval('.conn-badge', (bs) => bs.map((b) => b.textContent).join('|')), '推荐');
  assert.equal(await page.$eval('.conn-chip[data-provider="volcengine"] .conn-badge', (b) => b.textContent), '推荐');

  await page.click('.conn-chip[data-provider="custom"]');
  await page.fill('.conn-key', 'sk-typed');
  await page.fill('.conn-address', 'http://127.0.0.1:1');
  await page.fill('.conn-model', 'typed-model');
  await page.click('.conn-chip[data-provider="kimi"]');
  assert.equal(await page.inputValue('.conn-key'), '');
  assert.equal(await page.inputValue('.conn-model'), '');
  assert.equal(await page.$('.conn-address'), null);
  await page.click('.conn-chip[data-provider="custom"]');
  assert.equal(await page.inputValue('.conn-address'), '');
  assert.match(await text(page, '.conn-card'), /自定义要自己填：服务地址和模型名都在下面写清楚。/);
  await shotBoth(page, 'start-connect');
  assert.deepEqual(problems, []);
});

test('the boot screen shows while the settings are read', async () => {
  const h = await host();
  const { page } = browser;
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  await page.route('**/__ipc', async (route) => {
    if (route.request().postDataJSON()?.cmd === 'load_settings') await held;
    await route.continue();
  });
  await page.goto(h.url);
  await page.waitForSelector('.boot-screen img[data-slot="boot"]');
  assert.equal(await text(page, '.boot-text'), 'Velmo 启动中…');
  await shotBoth(page, 'start-boot');
  release();
  await page.waitForSelector('.conn-card');
  await page.unroute('**/__ipc');
});

test('connect with "自定义": the failures show on the screen, a working key leads to the main screen', async () => {
  const h = await host();
  const { page } = browser;
  await model.reset();
  await page.goto(h.url);
  await page.waitForSelector('.conn-card');
  await page.click('.conn-chip[data-provider="custom"]');
  await page.fill('.conn-address', model.base);
  await page.fill('.conn-model', ' m ');
  assert.equal(await page.isDisabled('.conn-go'), true); // no key yet
  await page.fill('.conn-key', '“ sk-te st\n”');

  // A 401: the back end's text behind "❌ ", and the tried model name.
  await model.enqueue({ status: 401, message: 'invalid x-api-key' });
  await page.click('.conn-go');
  await page.waitForSelector('.conn-result.is-bad');
  assert.match(await text(page, '.conn-err'), /^❌ \S/);
  assert.equal(await text(page, '.conn-tried'), '试过的模型名：m');
  await shotBoth(page, 'start-connect-401');

  // An answer without an error text.
  await page.route('**/__ipc', async (route) => {
    if (route.request().postDataJSON()?.cmd !== 'probe_provider') return route.continue();
    await route.fulfill({ json: { ok: true, value: { ok: false, baseUrl: '', model: '', tried: ['a', 'b'], error: null, hint: null } } });
  });
  await page.click('.conn-go');
  await waitForPage(page, () => document.querySelector('.conn-err')?.textContent === '❌ 没试成');
  assert.equal(await text(page, '.conn-tried'), '试过的模型名：a → b');
  await page.unroute('**/__ipc');

  // The real thing: the request carries the cleaned key, the main screen follows, the key is stored
  // protected.
  await model.reset();
  await page.click('.conn-go');
  await page.waitForSelector('.main-screen');
  const sent = (await model.requests()).filter((r) => r.path === '/v1/messages');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].headers['x-api-key'], 'sk-test');
  assert.equal(sent[0].json.model, 'm');
  const stored = readFileSync(path.join(h.dataDir, 'app-data', 'config.json'), 'utf8');
  assert.ok(!stored.includes('sk-test'));
  assert.match(JSON.parse(stored).api_key_enc, /^dpapi1:/);
  const saved = await ipcFromPage(page, 'load_settings', {});
  assert.equal(saved.value.apiKey, 'sk-test');
  assert.equal(saved.value.provider, 'custom');
  assert.equal(saved.value.baseUrl, model.base);
  await waitForPage(page, () => document.querySelector('[data-probe="ok"]'));
  assert.equal(await text(page, '[data-probe]'), '● 网关可达');
  await shotBoth(page, 'start-main');
});

// Starts a copy of the host with a "claude" of `bytes` bytes beside it; answers the host.
async function startHostCopy(bytes, prepare) {
  const dir = mkdtempSync(path.join(tmpdir(), 'velmo-hostcopy-'));
  const copy = path.join(dir, 'velmo-testhost');
  copyFileSync(process.env.VELMO_TESTHOST, copy);
  writeFileSync(path.join(dir, 'claude'), Buffer.alloc(bytes, 0x7f));
  const h = await host({ bin: copy, prepare });
  h.cliPath = path.join(dir, 'claude');
  return h;
}

test('saved back end "cli": the self-check screen until the CLI is whole; a broken CLI config is repaired', async () => {
  const h = await startHostCopy(1);
  const { page, problems } = browser;
  await page.goto(h.url);
  await page.waitForSelector('.conn-card');
  const r = await saveSettings(page, { baseUrl: model.base, apiKey: 'sk-1', model: 'm', backend: 'cli' });
  assert.equal(r.ok, true, JSON.stringify(r));
  // The coding CLI's own settings file, broken.
  writeFileSync(path.join(h.dataDir, 'claude-home', 'settings.json'), '{}');

  await page.reload();
  await page.waitForSelector('.selfcheck-card');
  const card = await text(page, '.selfcheck-card');
  assert.match(card, /CLI 文件缺失或损坏，请重新安装本客户端（.*）。/);
  assert.match(card, /CLI 文件异常（仅 1 字节）/);
  await shotBoth(page, 'start-selfcheck-cli');

  await page.click('.selfcheck-actions button:text("一键修复")');
  await waitForPage(page, () => document.querySelector('.repair-msg')?.textContent === '✅ 配置已修复');
  // The repair leads to a fresh self-check: the CLI settings are whole now, the CLI is not.
  await waitForPage(page, () => ![...document.querySelectorAll('.selfcheck-actions button')].some((b) => b.textContent === '一键修复'));
  assert.equal(await text(page, '.repair-msg'), '✅ 配置已修复');

  writeFileSync(h.cliPath, Buffer.alloc(10 * 1024 * 1024, 0x7f));
  await page.click('.selfcheck-actions button:text("重新检测")');
  await page.waitForSelector('.main-screen');
  assert.deepEqual(problems, []);
});

test('a corrupt config.json: "去设置" opens the settings afresh, the save keeps the broken file aside', async () => {
  const broken = '{"base_url": ';
  const h = await host({
    prepare: (dataDir) => {
      mkdirSync(path.join(dataDir, 'app-data'), { recursive: true });
      writeFileSync(path.join(dataDir, 'app-data', 'config.json'), broken);
    },
  });
  const { page, problems } = browser;
  await page.goto(h.url);
  await page.waitForSelector('.selfcheck-card');
  const msgs = await page.$$eval('.check-row .check-msg', (ms) => ms.map((m) => m.textContent));
  assert.match(msgs[0], /^配置文件损坏：/);
  // The rest was checked all the same.
  assert.notEqual(msgs[1], '未知');
  assert.deepEqual(
    await page.$$eval('.selfcheck-actions button', (bs) => bs.map((b) => b.textContent)),
    ['去设置', '重新检测'],
  );
  const card = await text(page, '.selfcheck-card');
  assert.match(card, /配置文件 app-data\/config\.json 读不出来了/);
  assert.doesNotMatch(card, /重新安装/);
  await shotBoth(page, 'start-selfcheck-corrupt');

  await page.click('.selfcheck-actions button:text("去设置")');
  await page.waitForSelector('.settings-card');
  assert.equal(await page.inputValue('.st-base-url'), '');
  assert.equal(await page.inputValue('.st-api-key'), '');
  await page.fill('.st-base-url', model.base);
  await page.fill('.st-api-key', 'sk-fresh');
  await page.fill('.st-model', 'm');
  await page.click('.st-save');
  await page.waitForSelector('.main-screen');

  const appData = path.join(h.dataDir, 'app-data');
  const aside = readdirSync(appData).filter((n) => /^config\.json\.\d+\.corrupt$/.test(n));
  assert.equal(aside.length, 1, readdirSync(appData).join(' '));
  assert.equal(readFileSync(path.join(appData, aside[0]), 'utf8'), broken);
  assert.equal((await ipcFromPage(page, 'load_settings', {})).value.apiKey, 'sk-fresh');
  assert.deepEqual(problems, []);
});

test('status bar: reachable, then unreachable with the reason; focus probes without moving the timer', async () => {
  const h = await host();
  const { page } = browser;
  const gateway = await startFakeModel();
  let pings = 0;
  await page.route('**/__ipc', async (route) => {
    if (route.request().postDataJSON()?.cmd === 'ping_gateway') pings += 1;
    await route.continue();
  });
  await page.clock.install();
  await page.goto(h.url);
  await page.waitForSelector('.conn-card');
  await saveSettings(page, { baseUrl: gateway.base, apiKey: 'sk-1', model: 'm' });
  // From here on the page's timers run only through page.clock.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.reload();
  await clockUntil(page, '[data-probe="ok"]');
  assert.equal(await text(page, '.st-ok[data-probe]'), '● 网关可达');
  assert.equal(await text(page, '.st-brand'), 'Velmo Diza');

  await gateway.stop();
  const before = pings;
  // The next probe after a reachable one comes 60 s after it ended (the clock moved on by at most
  // one step of 50 ms since then).
  await page.clock.runFor(59000);
  assert.equal(pings, before);
  await page.clock.runFor(2000);
  await waitForPage(page, () => document.querySelector('[data-probe="bad"]'));
  assert.equal(await text(page, '.st-bad'), '● 网关不可达');
  assert.notEqual(await page.getAttribute('.st-bad', 'title'), '');
  await shotBoth(page, 'start-status-unreachable');

  // After a failed probe the next one follows 15 s later; a focus probe in between keeps that timer.
  const afterFail = pings;
  await page.clock.runFor(5000);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await waitFor(() => pings === afterFail + 1);
  await page.clock.runFor(9999);
  assert.equal(pings, afterFail + 1);
  await page.clock.runFor(1);
  await waitFor(() => pings === afterFail + 2);
  await page.click('.st-refresh');
  await waitFor(() => pings === afterFail + 3);
  await page.unroute('**/__ipc');
  await page.clock.resume();
});

test('update banner: offered after 3 s through the window updater; a failed download can be retried', async () => {
  const h = await host();
  const context = await launchBrowser(h);
  try {
    const { page, problems } = context;
    // The window's host object, forwarding to the test host, with an updater that has a release.
    await page.addInitScript(() => {
      window.__velmo = {
        async invoke(cmd, args) {
          const r = await fetch('/__ipc', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd, args }) });
          const b = await r.json();
          if (b.ok) return b.value;
          throw b.error;
        },
        listen(event, cb) {
          const es = new EventSource('/__events');
          es.addEventListener(event, (e) => cb(JSON.parse(e.data)));
          return () => es.close();
        },
        async appVersion() {
          return '1.52.0';
        },
        async updaterCheck({ timeoutMs }) {
          window.__updaterAsked = timeoutMs;
          return { version: '1.53.0', currentVersion: '1.52.0', notes: '修了几个问题', date: '2026-12-01', rawJson: { version: '1.53.0' } };
        },
      };
    });
    await page.clock.install();
    await page.goto(h.url);
    await page.waitForSelector('.conn-card');
    await ipcFromPage(page, 'save_settings', { settings: { baseUrl: model.base, apiKey: 'sk-1', model: 'm' } });
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.reload();
    await clockUntil(page, '.main-screen');
    await page.clock.runFor(2500);
    assert.equal(await page.$('.upd-banner'), null);
    await page.clock.runFor(1000);
    // Nothing has blocked 1.53.0 on this machine: the release is offered.
    await page.waitForSelector('.upd-banner');
    assert.equal(await page.evaluate(() => window.__updaterAsked), 15000);
    assert.equal(await text(page, '.upd-text'), '有新版本 1.53（当前 1.52.0） · 修了几个问题');
    await shotBoth(page, 'start-update-banner');

    await page.click('.upd-go');
    await page.waitForSelector('.upd-banner[data-state="error"]');
    assert.match(await text(page, '.upd-err'), /^更新没成功：.+ · 不影响你现在用$/);
    assert.equal(await text(page, '.upd-go'), '重试');
    await shotBoth(page, 'start-update-error');
    await page.click('.upd-later');
    assert.equal(await page.$('.upd-banner'), null);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
