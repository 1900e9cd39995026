// The settings card in chromium against the test host: the overlay over the main screen (model list,
// connection test, what a save writes, the theme, Escape), the first-run form, the image-slot card,
// and the service panels whose back-end commands are still to come (those skip, naming the command,
// while the host does not know it).
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  clockUntil, ipcFromPage, launchBrowser, shot, startFakeModel, startHost, waitFor, waitForPage,
} from './support.mjs';

let host;
let browser;
let model;

before(async () => {
  host = await startHost();
  browser = await launchBrowser(host);
  model = await startFakeModel();
});

after(async () => {
  await browser?.close();
  if (host) assert.equal(await host.stop(), 0);
  await model?.stop();
});

const text = (page, sel) => page.$eval(sel, (e) => e.innerText);
const configFile = () => JSON.parse(readFileSync(path.join(host.dataDir, 'app-data', 'config.json'), 'utf8'));

// Counts the commands the page sends (and keeps their arguments), passing them on to the host.
async function countCommands(page) {
  const calls = [];
  await page.route('**/__ipc', async (route) => {
    const body = route.request().postDataJSON();
    if (body?.cmd) calls.push(body);
    await route.continue();
  });
  return {
    count: (cmd) => calls.filter((c) => c.cmd === cmd).length,
    args: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    stop: () => page.unroute('**/__ipc'),
  };
}

async function missing(page, cmd, args = {}) {
  const r = await ipcFromPage(page, cmd, args);
  return !r.ok && /^Command .* not found$/.test(String(r.error));
}

// Saved settings, then the main screen. With `frozen`, the page's clock (installed by the caller)
// stands still from before the reload on: its timers run only through page.clock.
async function mainScreen(page, settings = {}, { frozen = false } = {}) {
  await page.goto(host.url);
  await page.waitForSelector('.conn-card, .main-screen');
  const r = await ipcFromPage(page, 'save_settings', {
    settings: { baseUrl: model.base, apiKey: 'sk-1', model: 'm', ...settings },
  });
  assert.equal(r.ok, true, JSON.stringify(r));
  if (frozen) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.reload();
  if (frozen) await clockUntil(page, '.main-screen');
  else await page.waitForSelector('.main-screen');
}

async function openOverlay(page, tab) {
  await page.click('.corner-settings');
  await page.waitForSelector('.settings-overlay .settings-card');
  if (tab) await page.click(`.st-tab:text-is("${tab}")`);
}

async function shotBoth(page, name) {
  await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
  await shot(page, `${name}-dark`);
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  await shot(page, `${name}-light`);
  await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
}

test('the overlay asks for the model list once after 600 ms of quiet, tests the connection and closes on Escape', async () => {
  const { page, problems } = browser;
  await model.reset();
  await model.setModels(['m-large', 'm-small']);
  await page.clock.install();
  await mainScreen(page, {}, { frozen: true });
  const cmds = await countCommands(page);
  await page.click('.corner-settings');
  await clockUntil(page, '.settings-overlay .settings-card');
  // The clock moved on by at most one step of 50 ms since the form appeared.
  await page.clock.runFor(500);
  assert.equal(cmds.count('list_models'), 0);
  await page.clock.runFor(150);
  await waitForPage(page, () => document.querySelector('#velmo-model-options option'));
  assert.deepEqual(await page.$$eval('#velmo-model-options option', (os) => os.map((o) => o.value)), ['m-large', 'm-small']);
  assert.equal(await page.getAttribute('.st-model', 'placeholder'), '点右边箭头选，或直接手填');

  // Typing: each key starts the wait again; one request for the last value.
  await page.click('.st-base-url');
  await page.press('.st-base-url', 'End');
  await page.keyboard.type('/');
  await page.clock.runFor(300);
  await page.keyboard.type('/');
  await page.clock.runFor(300);
  assert.equal(cmds.count('list_models'), 1);
  await page.clock.runFor(310);
  await waitFor(() => cmds.count('list_models') === 2);
  assert.equal(cmds.args('list_models')[1].baseUrl, `${model.base}//`);
  // Clearing the address removes the suggestions at once.
  await page.fill('.st-base-url', '');
  await waitForPage(page, () => !document.querySelector('#velmo-model-options'));
  await page.fill('.st-base-url', model.base);

  // The connection test: success, the back end's text for a 401, disabled for a key of spaces.
  await page.click('.settings-test-row button');
  await waitForPage(page, () => document.querySelector('.settings-test-row .test-ok'));
  assert.match(await text(page, '.settings-test-row .test-ok'), /^✅ 连接成功 · \d+ms$/);
  await model.enqueue({ status: 401, message: 'invalid x-api-key' });
  await page.click('.settings-test-row button');
  await waitForPage(page, () => document.querySelector('.settings-test-row .test-fail'));
  assert.match(await text(page, '.settings-test-row .test-fail'), /^❌ .*401/);
  await shotBoth(page, 'settings-conn');
  await page.fill('.st-api-key', '   ');
  assert.equal(await page.isDisabled('.settings-test-row button'), true);
  assert.equal(await page.isDisabled('.st-save'), true);

  // Escape closes the overlay without saving.
  await page.keyboard.press('Escape');
  await waitForPage(page, () => !document.querySelector('.settings-overlay'));
  assert.equal(configFile().model, 'm');
  await cmds.stop();
  await page.clock.resume();
  assert.deepEqual(problems, []);
});

test('a save writes the parsed numbers and the folder lines; the theme changes only through "保存"', async () => {
  const { page, problems } = browser;
  await mainScreen(page, { theme: 'dark' });
  const roots = [path.join(host.root, 'home'), path.join(host.root, 'xdg-cache')];

  await openOverlay(page, '费用');
  await page.fill('.st-price-in', '-1');
  await page.fill('.st-price-out', '1e400');
  await page.fill('.st-context', '131072.6');
  await page.click('.st-tab:text-is("功能")');
  await page.fill('.st-extra-roots', `  ${roots[0]}  \r\n\n   \n${roots[1]}\n`);
  await shotBoth(page, 'settings-cap');
  await page.click('.st-save');
  await waitForPage(page, () => !document.querySelector('.settings-overlay'));
  let c = configFile();
  assert.equal(c.context_window, 131073);
  assert.equal(c.price_in_per_mtok, null);
  assert.equal(c.price_out_per_mtok, null);
  assert.deepEqual(c.extra_roots, roots);

  for (const [typed, stored] of [['2000001', null], ['-5', null], ['2000000', 2000000]]) {
    await openOverlay(page, '费用');
    await page.fill('.st-context', typed);
    await page.click('.st-save');
    await waitForPage(page, () => !document.querySelector('.settings-overlay'));
    c = configFile();
    assert.equal(c.context_window, stored, typed);
  }

  // "纯白" and "返回": nothing changes.
  await openOverlay(page, '外观与工具');
  await page.click('.radio-opt:has-text("纯白")');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), null);
  await shotBoth(page, 'settings-misc');
  await page.click('.settings-actions button:text-is("返回")');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), null);
  // "纯白" and "保存": the page turns light, and stays light after a reload.
  await openOverlay(page, '外观与工具');
  await page.click('.radio-opt:has-text("纯白")');
  await page.click('.st-save');
  await waitForPage(page, () => document.documentElement.getAttribute('data-theme') === 'light');
  assert.equal(configFile().theme, 'light');
  await page.reload();
  await page.waitForSelector('.main-screen');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light');
  await shot(page, 'settings-main-light');
  await ipcFromPage(page, 'save_settings', { settings: { baseUrl: model.base, apiKey: 'sk-1', model: 'm', theme: 'dark' } });
  assert.deepEqual(problems, []);
});

test('the first-run form ignores Escape and has no way back', async () => {
  const fresh = await startHost();
  try {
    const { page } = browser;
    await page.goto(fresh.url);
    await page.waitForSelector('.conn-card');
    await page.click('.login-foot .btn-link');
    await page.waitForSelector('.settings-card');
    assert.equal(await text(page, '.settings-card h2'), '初始配置');
    await page.keyboard.press('Escape');
    assert.ok(await page.$('.settings-card'));
    assert.equal(await page.$('.settings-close'), null);
    assert.equal(await page.$('.settings-actions button:text-is("返回")'), null);
    assert.equal(await text(page, '.st-save'), '保存并启动');
    assert.equal(await page.isDisabled('.st-save'), true);
    await page.click('.st-tab:text-is("外观与工具")');
    assert.equal(await page.$('.settings-card [data-panel="updates"]'), null);
    await shotBoth(page, 'settings-first-run');
    await page.click('.st-tab:text-is("连接")');
    await page.fill('.st-base-url', model.base);
    await page.fill('.st-api-key', 'sk-first');
    await page.fill('.st-model', 'm');
    await page.click('.st-save');
    await page.waitForSelector('.main-screen');
    assert.equal((await ipcFromPage(page, 'load_settings', {})).value.apiKey, 'sk-first');
  } finally {
    // Leave the host's page before the host goes, so its event stream is not cut under it.
    await browser.page.goto('about:blank');
    await fresh.stop();
  }
});

// A PNG signature followed by filler, `bytes` long in all.
function pngOf(bytes) {
  const b = Buffer.alloc(bytes, 0);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(b);
  return b;
}

test('image slots: 1.5 MB is sent, one byte more is refused without a call; a refusal never reads "换好了"', async () => {
  const { page, problems } = browser;
  await mainScreen(page);
  const cmds = await countCommands(page);
  await openOverlay(page, '图标');
  const row = '.emo-row[data-emo-slot="done"]';
  await page.click(`${row} .emo-actions button:text-is("换")`);
  await page.waitForSelector(`${row} .emo-picker`);
  await shotBoth(page, 'settings-icon');
  const upload = async (name, buffer, mimeType = 'image/png') => {
    const chooser = page.waitForEvent('filechooser');
    await page.click(`${row} .emo-pick-upload`);
    await (await chooser).setFiles({ name, mimeType, buffer });
  };

  await upload('big.png', pngOf(1572864));
  await waitForPage(page, (r) => document.querySelector(`${r} .emo-msg`)?.textContent === '换好了', row);
  assert.equal(cmds.count('emoji_set'), 1);
  assert.equal(cmds.args('emoji_set')[0].data.length, 'data:image/png;base64,'.length + (1572864 / 3) * 4);
  // The same file again is uploaded again.
  await upload('big.png', pngOf(1572864));
  await waitFor(() => cmds.count('emoji_set') === 2);
  await waitForPage(page, (r) => document.querySelector(`${r} .emo-msg`)?.textContent === '换好了', row);

  await upload('bigger.png', pngOf(1572865));
  await waitForPage(page, (r) => document.querySelector(`${r} .emo-msg.is-bad`), row);
  assert.equal(await text(page, `${row} .emo-msg`), '图太大了，换一张小一点的（建议 1.5 MB 以内）');
  assert.equal(cmds.count('emoji_set'), 2);

  await upload('fake.png', Buffer.from('not a picture at all'));
  await waitForPage(page, (r) => document.querySelector(`${r} .emo-msg.is-bad`)?.textContent === '文件内容跟声明的格式对不上', row);
  assert.equal(cmds.count('emoji_set'), 3);

  // A built-in picture, then back to the default.
  await page.click(`${row} .emo-pick[aria-label="灯泡猫"]`);
  await waitForPage(page, (r) => document.querySelector(`${r} .emo-pick.is-picked`)?.getAttribute('aria-label') === '灯泡猫', row);
  assert.match(await text(page, row), /一轮结束时闪一下 · 已改/);
  await page.click(`${row} .emo-actions button:text-is("恢复默认")`);
  await waitForPage(page, (r) => !document.querySelector(`${r} .emo-actions`).textContent.includes('恢复默认'), row);
  await cmds.stop();
  await page.keyboard.press('Escape');
  assert.deepEqual(problems, []);
});

test('rollback: only the newest target is offered; a hold can be lifted', async (t) => {
  const { page } = browser;
  await mainScreen(page);
  // The update commands' answers in the shapes of their contract.
  const targets = [
    { version: '1.51.0', path: '/b/1.51.0', stampMs: 2, sizeBytes: 10 },
    { version: '1.50.0', path: '/b/1.50.0', stampMs: 1, sizeBytes: 10 },
  ];
  const starts = [];
  await page.route('**/__ipc', async (route) => {
    const body = route.request().postDataJSON();
    const answer = {
      update_rollback_targets: targets,
      update_rollback_holds: [{ version: '1.52.0', heldAtMs: 5, rolledBackTo: '1.51.0' }],
      update_clear_rollback_hold: null,
    }[body?.cmd];
    if (body?.cmd === 'update_rollback_start') {
      starts.push(body.args.version);
      return route.fulfill({ json: { ok: true, value: null } });
    }
    if (answer !== undefined) return route.fulfill({ json: { ok: true, value: answer } });
    return route.continue();
  });
  if (await missing(page, 'update_rollback_targets')) t.diagnostic('update_rollback_targets not in the host yet: answers crafted');
  await openOverlay(page, '外观与工具');
  const panel = '.settings-card [data-panel="updates"]';
  await waitForPage(page, (p) => document.querySelector(p)?.innerText.includes('可以回到 v1.51（升级前的备份）'), panel);
  assert.match(await text(page, panel), /已暂缓 v1.52（你手动退回到 v1.51，暂不再提示升级）/);
  await page.click(`${panel} button:text-is("回到上一版")`);
  assert.match(await text(page, panel), /确定回到 v1.51？点了会立刻重启/);
  await page.click(`${panel} button:text-is("确定")`);
  await waitForPage(page, (p) => document.querySelector(p)?.innerText.includes('没退成 —— 稍等几秒再点一次，或重新打开 Velmo 看看'), panel);
  assert.deepEqual(starts, ['1.51.0']);
  await page.click(`${panel} button:text-is("允许再提示")`);
  await waitForPage(page, (p) => !document.querySelector(p)?.innerText.includes('已暂缓'), panel);
  await page.unroute('**/__ipc');
  await page.keyboard.press('Escape');
});

test('health mark only when a freshly installed version is pending and healthy', async () => {
  const { page } = browser;
  await mainScreen(page);
  for (const [updating, health, marks] of [
    [false, { pending: true, ok: true, checks: [] }, 0],
    [true, { pending: false, ok: true, checks: [] }, 0],
    [true, { pending: true, ok: false, checks: [{ name: '日志目录', ok: false, detail: '写不进去' }] }, 0],
    [true, { pending: true, ok: true, checks: [] }, 1],
  ]) {
    let marked = 0;
    await page.route('**/__ipc', async (route) => {
      const cmd = route.request().postDataJSON()?.cmd;
      if (cmd === 'update_boot_stage') return route.fulfill({ json: { ok: true, value: updating } });
      if (cmd === 'update_health_check') return route.fulfill({ json: { ok: true, value: health } });
      if (cmd === 'update_mark_healthy') {
        marked += 1;
        return route.fulfill({ json: { ok: true, value: null } });
      }
      return route.continue();
    });
    const warned = [];
    const onConsole = (m) => warned.push(m.text());
    page.on('console', onConsole);
    await page.reload();
    await page.waitForSelector('.main-screen');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.equal(marked, marks, JSON.stringify([updating, health]));
    if (health.ok === false && updating)
      assert.ok(warned.includes('[updater] 新版本启动自检没过，不写健康标记：日志目录（写不进去）'), warned.join('\n'));
    page.off('console', onConsole);
    await page.unroute('**/__ipc');
  }
});

test('MCP "试一试" shows one line per server and per problem', async (t) => {
  const { page } = browser;
  await mainScreen(page);
  if (await missing(page, 'mcp_test')) return t.skip('waiting for the command mcp_test');
  writeFileSync(
    path.join(host.dataDir, 'mcp.json'),
    JSON.stringify({ mcpServers: { broken: { command: path.join(host.root, 'no-such-server') } } }),
  );
  await openOverlay(page, '功能');
  const panel = '.settings-card [data-panel="mcp"]';
  await waitForPage(page, (p) => document.querySelector(p)?.innerText.includes('已配 1 个：broken'), panel);
  await page.click(`${panel} button:text-is("试一试")`);
  await waitForPage(page, (p) => document.querySelector(p)?.innerText.includes('❌ broken：'), panel);
  await page.keyboard.press('Escape');
});

test('phone remote: a save with an empty token field sends no token', async () => {
  const { page } = browser;
  await mainScreen(page);
  const cmds = await countCommands(page);
  await openOverlay(page, '功能');
  const panel = '.settings-card [data-panel="remote"]';
  await page.fill(`${panel} .remote-relay`, 'http://127.0.0.1:9/relay');
  await page.click(`${panel} .remote-row button`);
  await waitForPage(page, (p) => document.querySelector(`${p} .remote-msg`), panel);
  const sent = cmds.args('remote_config_set');
  assert.equal(sent.length, 1);
  assert.equal('token' in sent[0], false);
  assert.equal(sent[0].relay, 'http://127.0.0.1:9/relay');
  assert.match(await text(page, panel), /手机上打开 http:\/\/127\.0\.0\.1:9\/remote\//);
  await cmds.stop();
  await page.keyboard.press('Escape');
});

test('the panels of commands still to come stay quiet: no errors, reading or empty states', async () => {
  const { page, problems } = browser;
  await mainScreen(page);
  await openOverlay(page, '外观与工具');
  await page.click('.diag-row button:text-is("查看")');
  await waitForPage(page, () => document.querySelector('.diag-row .panel-status')?.textContent.startsWith('读不到日志：') || document.querySelector('.diag-box'));
  await shotBoth(page, 'settings-misc-panels');
  await page.keyboard.press('Escape');
  assert.deepEqual(problems, []);
});
