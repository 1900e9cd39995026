// The chat area against the real back end and a scripted model: tabs, their dots and attention,
// closing, restarting, and a settings save that replaces the whole chat area.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { shot, waitForPage, withPeers } from './support.mjs';
import {
  agentStatus, openChat, pane, send, settingsFor, tabKeys, waitForTabCount,
} from './chat-support.mjs';

let host;
let browser;
let model;

withPeers((p) => ({ host, browser, model } = p));


const activeKey = (page) => page.getAttribute('.tab.is-active', 'data-key');
const waitActive = (page, key) =>
  waitForPage(page, (k) => document.querySelector('.tab.is-active')?.getAttribute('data-key') === k, key);
const waitDot = (page, key, state) =>
  waitForPage(page, ([k, s]) => document.querySelector(`.tab[data-key="${k}"] .tab-dot`)?.getAttribute('data-state') === s,
    [key, state], { timeout: 20000 });
// Polls agent_status from the page until the session of `key` is gone.
const waitStopped = (page, key) => waitForPage(page, async (k) => {
  const r = await fetch('/__ipc', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd: 'agent_status', args: { key: k } }) });
  return (await r.json()).value === null;
}, key, { timeout: 20000 });

const askRm = (id) => ({ tool_calls: [{ id, name: 'bash', input: { command: 'rm nothing-here.txt' } }] });

test('tabs: first tab from start-up, hidden tabs keep working, attention, close and restart', async () => {
  const { page, problems } = browser;
  await model.reset();
  const [k1] = await openChat(page, host, settingsFor(model));
  assert.equal(await activeKey(page), k1);
  assert.equal(await page.textContent(`.tab[data-key="${k1}"] .tab-title`), '新会话');

  // A first message is answered in tab 1.
  await send(page, k1, '你好');
  await page.waitForSelector(`${pane(k1)} .chat-msg-assistant:has-text("好的")`, { timeout: 20000 });
  await waitDot(page, k1, 'ok');

  // "+" opens tab 2 and shows it.
  await page.click('.tab-new');
  const [, k2] = await waitForTabCount(page, 2);
  await waitActive(page, k2);
  assert.equal(await page.isVisible(pane(k1)), false);

  // An answer streaming into tab 1 while it is hidden: busy, then ok.
  await model.enqueue({ text: ['慢', '慢', '来'], stall: 'end' });
  await page.click(`.tab[data-key="${k1}"]`);
  await send(page, k1, '说慢一点');
  await page.click(`.tab[data-key="${k2}"]`);
  await waitDot(page, k1, 'busy');
  await model.release();
  await waitDot(page, k1, 'ok');

  // An approval in hidden tab 1: "!" and has-attn, the dot waits.
  await page.click(`.tab[data-key="${k1}"]`);
  await model.enqueue(askRm('rm1'));
  await send(page, k1, '删掉它');
  await page.click(`.tab[data-key="${k2}"]`);
  await page.waitForSelector(`.tab.has-attn[data-key="${k1}"] .tab-attn`, { timeout: 20000 });
  assert.equal(await page.textContent(`.tab[data-key="${k1}"] .tab-attn`), '!');
  // The mark and the dot come from two reports of the pane, which may land in two renders.
  await waitDot(page, k1, 'wait');
  assert.match(await page.getAttribute(`.tab[data-key="${k1}"]`, 'title'), / —— 有操作等你确认$/);
  await shot(page, 'chat-tabs-attention-dark');

  // Three tabs; closing the active middle one activates its right neighbour and stops its session.
  await page.click('.tab-new');
  const [, , k3] = await waitForTabCount(page, 3);
  await page.click(`.tab[data-key="${k2}"]`);
  assert.notEqual(await agentStatus(page, k2), null);
  await page.click(`.tab[data-key="${k2}"] .tab-x`);
  await waitForTabCount(page, 2);
  await waitActive(page, k3);
  await waitStopped(page, k2);

  // "重开" replaces the tab's key in place and stops the old session.
  await page.click(`${pane(k3)} .chat-head button:has-text("重开")`);
  await waitForPage(page, (k) => {
    const tabs = [...document.querySelectorAll('.chat-root .tabs .tab')];
    return tabs.length === 2 && tabs[1].getAttribute('data-key') !== k && tabs[1].classList.contains('is-active');
  }, k3);
  const [, k3b] = await tabKeys(page);
  assert.notEqual(k3b, k3);
  assert.equal(await agentStatus(page, k3), null);
  assert.notEqual(await agentStatus(page, k3b), null);

  // A middle click closes a tab too.
  await page.click(`.tab[data-key="${k3b}"]`, { button: 'middle' });
  await waitForTabCount(page, 1);
  await waitActive(page, k1);
  assert.deepEqual(problems, []);
});

test('closing the last tab shows the empty state; "+" starts again', async () => {
  const { page, problems } = browser;
  const [k1] = await openChat(page, host, settingsFor(model));
  await page.click(`.tab[data-key="${k1}"] .tab-x`);
  await page.waitForSelector('.chat-root-empty');
  assert.equal(await page.textContent('.chat-root-empty-title'), '没有打开的会话');
  assert.equal(await page.textContent('.chat-root-empty-line'), '点上面的「+」新建一个。');
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => window.__velmoTest.applyTheme(t), theme);
    await shot(page, `chat-empty-${theme}`);
  }
  await page.evaluate(() => window.__velmoTest.applyTheme('dark'));
  await page.click('.tab-new');
  await waitForTabCount(page, 1);
  assert.deepEqual(problems, []);
});

test('a failed start shows the back end\'s message under the tabs and adds no tab', async () => {
  const { page, problems } = browser;
  await openChat(page, host, settingsFor(model));
  await page.route('**/__ipc', async (route) => {
    const body = route.request().postDataJSON();
    if (body?.cmd === 'agent_start') {
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error: '尚未配置 API 信息，请先完成设置' }) });
    } else {
      await route.continue();
    }
  });
  try {
    await page.click('.tab-new');
    await page.waitForSelector('.chat-main > .chat-err');
    assert.equal(await page.textContent('.chat-main > .chat-err'), '尚未配置 API 信息，请先完成设置');
    assert.equal((await tabKeys(page)).length, 1);
    assert.equal(await page.isEnabled('.tab-new'), true);
  } finally {
    await page.unroute('**/__ipc');
  }
  assert.deepEqual(problems, []);
});

test('a tab renamed with a double click keeps a cut title; Escape cancels; blank changes nothing', async () => {
  const { page, problems } = browser;
  const [k1] = await openChat(page, host, settingsFor(model));
  const tab = `.tab[data-key="${k1}"]`;
  await page.dblclick(`${tab} .tab-title`);
  await page.fill(`${tab} .tab-rename`, '  一二三四五六七八九十甲乙丙 ');
  await page.press(`${tab} .tab-rename`, 'Enter');
  await waitForPage(page, (s) => document.querySelector(s)?.textContent === '一二三四五六七八九十甲乙…', `${tab} .tab-title`);
  await page.dblclick(`${tab} .tab-title`);
  await page.fill(`${tab} .tab-rename`, '不要');
  await page.press(`${tab} .tab-rename`, 'Escape');
  await page.dblclick(`${tab} .tab-title`);
  await page.fill(`${tab} .tab-rename`, '   ');
  await page.press(`${tab} .tab-rename`, 'Enter');
  assert.equal(await page.textContent(`${tab} .tab-title`), '一二三四五六七八九十甲乙…');
  assert.deepEqual(problems.filter((p) => !/history_rename/.test(p)), []);
});

test('settings saved while a tab waits for an approval: old sessions stopped, a fresh chat area', async () => {
  const { page, problems } = browser;
  await model.reset();
  const [k1] = await openChat(page, host, settingsFor(model));
  await model.enqueue(askRm('rm2'));
  await send(page, k1, '删掉它');
  await page.waitForSelector(`.tab.has-attn[data-key="${k1}"]`, { timeout: 20000 });

  // The next agent_start is held back until after the save, so it answers to a chat area that is gone.
  let releaseStart;
  const held = new Promise((r) => { releaseStart = r; });
  let holding = false;
  let heldKey = null;
  await page.route('**/__ipc', async (route) => {
    if (route.request().postDataJSON()?.cmd !== 'agent_start' || holding) return route.continue();
    holding = true;
    await held;
    const resp = await route.fetch();
    const json = await resp.json();
    heldKey = json.value;
    await route.fulfill({ response: resp, body: JSON.stringify(json) });
  });
  try {
    await page.click('.tab-new');
    await waitForPage(page, () => document.querySelector('.tab-new')?.textContent === '…');

    await page.click('button:has-text("设置")');
    await page.getByRole('button', { name: '保存', exact: true }).click();
    await waitForPage(page, (k) => !document.querySelector(`.tab[data-key="${k}"]`)
      && document.querySelectorAll('.chat-root .tabs .tab').length === 1, k1, { timeout: 20000 });
    const [fresh] = await tabKeys(page);
    assert.notEqual(fresh, k1);
    await waitStopped(page, k1);
    assert.equal(await page.$('.tab.has-attn'), null);
  } finally {
    releaseStart();
  }
  const deadline = Date.now() + 20000;
  while (heldKey === null) {
    if (Date.now() > deadline) throw new Error('the held agent_start never answered');
    await new Promise((r) => setTimeout(r, 50));
  }
  await waitStopped(page, heldKey);
  assert.equal((await tabKeys(page)).length, 1);
  await page.unroute('**/__ipc');
  assert.deepEqual(problems, []);
});
