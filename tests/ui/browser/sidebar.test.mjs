// The history sidebar's own rules with the history commands answered by a small in-test store (the
// real commands have their own test in history.test.mjs): buckets and their empty texts, row actions
// by bucket, one purge question at a time, renames, failures in the error line, relative times.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { shot, waitForPage, withPeers } from './support.mjs';
import { openChat, pane, send, settingsFor } from './chat-support.mjs';

let host;
let browser;
let model;

withPeers((p) => ({ host, browser, model } = p));

// Answers history_* from `items`; records the calls; `failNext` makes the next call of a command fail.
async function fakeHistory(page, items) {
  const calls = [];
  const failNext = new Map();
  await page.route('**/__ipc', async (route) => {
    const { cmd, args } = route.request().postDataJSON() ?? {};
    if (!cmd?.startsWith('history_')) return route.continue();
    calls.push([cmd, args]);
    const answer = (value) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value }) });
    if (failNext.has(cmd)) {
      const error = failNext.get(cmd);
      failNext.delete(cmd);
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error }) });
    }
    const item = items.find((i) => i.key === args?.key);
    switch (cmd) {
      // An item with an age is that old at the moment it is listed, however slowly the test got here.
      case 'history_list': return answer(items.filter((i) => i.bucket === args.bucket)
        .map(({ age_ms: age, ...i }) => (age === undefined ? i : { ...i, updated_ms: Date.now() - age })));
      case 'history_move': item.bucket = args.to; return answer(null);
      case 'history_rename':
        item.custom = args.title !== '';
        item.title = args.title || item.derived;
        return answer(null);
      case 'history_purge': items.splice(items.indexOf(item), 1); return answer(null);
      default: return route.continue();
    }
  });
  return { calls, failNext };
}

const HOUR = 3600000;

async function until(cond, timeout = 15000) {
  const deadline = Date.now() + timeout;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${cond}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
const row = (key) => `.sl-row[data-key="${key}"]`;
const groupKeys = (page, bucket) =>
  page.$$eval(`.sl-group[data-bucket="${bucket}"] .sl-row`, (rows) => rows.map((r) => r.getAttribute('data-key')));
const buttons = (page, key) => page.$$eval(`${row(key)} .sl-act`, (bs) => bs.map((b) => [b.textContent, b.title, b.className]));

test('buckets, actions by bucket, purge question, renames and failures', async () => {
  const { page, problems } = browser;
  const now = Date.now();
  const items = [
    { bucket: 'active', key: 'a1', title: '修登录页', derived: '修登录页', custom: false, updated_ms: now - 2 * HOUR },
    { bucket: 'active', key: 'a2', title: '我起的名字', derived: '原来的', custom: true, updated_ms: now - 10 * 86400000 },
    { bucket: 'archived', key: 'r1', title: '旧的', derived: '旧的', custom: false, age_ms: 5000 },
    { bucket: 'trash', key: 't1', title: '扔掉的', derived: '扔掉的', custom: false, updated_ms: now - 5 * 60000 },
    { bucket: 'trash', key: 't2', title: '也扔掉', derived: '也扔掉', custom: false, updated_ms: 0 },
  ];
  await page.goto(host.url);
  const fake = await fakeHistory(page, items);
  await openChat(page, host, settingsFor(model));
  await page.waitForSelector(row('a1'));

  assert.deepEqual(await groupKeys(page, 'active'), ['a1', 'a2']);
  assert.deepEqual(await groupKeys(page, 'archived'), ['r1']);
  assert.deepEqual(await groupKeys(page, 'trash'), []);
  assert.equal(await page.textContent('.sl-trash-toggle'), '回收站2▸');
  assert.equal(await page.textContent(`${row('a1')} .sl-time`), '2 小时前');
  assert.equal(await page.textContent(`${row('r1')} .sl-time`), '刚刚');
  assert.match(await page.textContent(`${row('a2')} .sl-time`), /^\d{1,2}月\d{1,2}日$/);
  assert.equal(await page.getAttribute(`${row('a1')} .sl-main`, 'title'), 'a1');
  assert.equal(await page.getAttribute(`${row('a1')} .sl-dot`, 'title'), '状态未知（没在当前窗口打开）');
  assert.equal(await page.getAttribute(`${row('a2')} .sl-dot`, 'title'), '你改过的名字');
  assert.deepEqual(await buttons(page, 'a1'), [
    ['改', '改名', 'sl-act'], ['归档', '归档：从列表收起来，记录一个字都不动', 'sl-act'],
    ['删除', '删除：移进回收站，还能恢复', 'sl-act sl-act-warn'],
  ]);
  assert.deepEqual((await buttons(page, 'r1')).map((b) => b[0]), ['改', '取出', '删除']);

  await page.click('.sl-trash-toggle');
  assert.deepEqual(await groupKeys(page, 'trash'), ['t1', 't2']);
  assert.equal(await page.isDisabled(`${row('t1')} .sl-main`), true);
  assert.deepEqual(await buttons(page, 't1'), [
    ['恢复', '恢复：放回进行中的列表', 'sl-act'], ['彻底删', '彻底删除，不可恢复', 'sl-act sl-act-danger'],
  ]);
  await page.hover(row('a1'));
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => window.__velmoTest.applyTheme(t), theme);
    await shot(page, `sidebar-${theme}`);
  }
  await page.evaluate(() => window.__velmoTest.applyTheme('dark'));

  // One purge question at a time: asking on another row moves it there.
  await page.hover(row('t1'));
  await page.click(`${row('t1')} button:has-text("彻底删")`);
  await page.hover(row('t2'));
  await page.click(`${row('t2')} button:has-text("彻底删")`);
  assert.deepEqual((await buttons(page, 't1')).map((b) => b[0]), ['恢复', '彻底删']);
  assert.deepEqual(await buttons(page, 't2'), [['确认删除', '真的删掉，找不回来', 'sl-act sl-act-danger']]);
  await page.click(`${row('t2')} button:has-text("确认删除")`);
  await waitForPage(page, (s) => !document.querySelector(s), row('t2'));

  // A move that fails shows the back end's message and leaves the lists; the next refresh clears it.
  fake.failNext.set('history_move', '目标位置已经有同名会话：session-a1.jsonl');
  await page.hover(row('a1'));
  await page.click(`${row('a1')} button:has-text("归档")`);
  await page.waitForSelector('.sl-err');
  assert.equal(await page.textContent('.sl-err'), '目标位置已经有同名会话：session-a1.jsonl');
  assert.deepEqual(await groupKeys(page, 'active'), ['a1', 'a2']);
  await page.click('.sl-head button:has-text("刷新")');
  await waitForPage(page, () => !document.querySelector('.sl-err'));

  // A long failure, paths without a space in it, wraps inside the sidebar.
  const where = `/home/someone/.local/share/Velmo/logs/${'a-folder-with-a-long-name/'.repeat(4)}session-a1.jsonl`;
  fake.failNext.set('history_move',
    `移动失败（${where} → ${where.replace('logs/', 'logs/archived/')}）：Device or resource busy (os error 16)。如果客户端正在用这个会话，先把它关掉。`);
  await page.hover(row('a1'));
  await page.click(`${row('a1')} button:has-text("归档")`);
  await page.waitForSelector('.sl-err');
  const fit = await page.$eval('.sl-err', (e) => {
    const side = e.closest('.sl').getBoundingClientRect();
    const box = e.getBoundingClientRect();
    return { inside: box.left >= side.left && box.right <= side.right, overflows: e.scrollWidth > e.clientWidth };
  });
  assert.deepEqual(fit, { inside: true, overflows: false });
  await shot(page, 'sidebar-long-error');
  await page.click('.sl-head button:has-text("刷新")');
  await waitForPage(page, () => !document.querySelector('.sl-err'));
  await page.hover(row('a1'));
  await page.click(`${row('a1')} button:has-text("归档")`);
  await waitForPage(page, () => !!document.querySelector('.sl-group[data-bucket="archived"] .sl-row[data-key="a1"]'));

  // A blank rename sends an empty title, and the derived one shows again.
  await page.hover(row('a2'));
  await page.click(`${row('a2')} button:has-text("改")`);
  assert.equal(await page.inputValue(`${row('a2')} .sl-rename`), '我起的名字');
  await page.fill(`${row('a2')} .sl-rename`, '   ');
  await page.press(`${row('a2')} .sl-rename`, 'Enter');
  await waitForPage(page, (s) => document.querySelector(`${s} .sl-title`)?.textContent === '原来的', row('a2'));
  assert.deepEqual(fake.calls.filter(([c]) => c === 'history_rename'), [['history_rename', { key: 'a2', title: '' }]]);

  // Opening a row makes a replay tab titled by tabTitle; an empty title opens as "历史会话".
  items.push({ bucket: 'active', key: 'e1', title: '', derived: '', custom: false, updated_ms: now });
  await page.click('.sl-head button:has-text("刷新")');
  await page.click(`${row('a2')} .sl-main`);
  await page.click(`${row('e1')} .sl-main`);
  assert.equal(await page.textContent('.tab[data-key="a2"] .tab-title'), '原来的');
  assert.equal(await page.textContent('.tab[data-key="e1"] .tab-title'), '历史会话');
  assert.equal(await page.getAttribute('.tab[data-key="e1"] .tab-dot', 'data-replay'), '1');
  assert.equal(await page.getAttribute('.tab[data-key="e1"] .tab-x', 'title'), '关掉这块回看');
  assert.equal(await page.getAttribute(row('e1'), 'class'), 'sl-row is-open is-active');
  await page.click(`${row('a2')} .sl-main`);
  assert.equal((await page.$$('.tab[data-key="a2"]')).length, 1);
  assert.equal(await page.getAttribute('.tab.is-active', 'data-key'), 'a2');

  // "«" hides the sidebar, "»" brings it back.
  await page.click('.sl-head button[title="收起侧栏"]');
  await page.waitForSelector('.sl-reopen');
  assert.equal(await page.getAttribute('.sl-reopen', 'title'), '展开会话历史');
  await page.click('.sl-reopen');
  await page.waitForSelector('.sl');
  await page.unroute('**/__ipc');
  assert.deepEqual(problems.filter((p) => !/history_read|session_image/.test(p)), []);
});

test('tab titles follow the active list; only the first turn end of a session re-creates the sidebar', async () => {
  const { page, problems } = browser;
  const items = [];
  await page.goto(host.url);
  const fake = await fakeHistory(page, items);
  const [key] = await openChat(page, host, settingsFor(model));
  const lists = () => fake.calls.filter(([c]) => c === 'history_list').map(([, a]) => a.bucket);
  // The back end titles the session after its first prompt, up to 40 characters, shown uncut on the tab.
  const long = '把这个很长很长的标题完整地显示在标签上而不是截断成十二个字';
  items.push({ bucket: 'active', key, title: long, derived: long, custom: false, updated_ms: Date.now() });
  // Settled: the sidebar of the new chat area, and again after its first tab, read the trash.
  await until(() => lists().filter((b) => b === 'trash').length >= 2);

  fake.calls.length = 0;
  await send(page, key, '第一句');
  await page.waitForSelector(`${pane(key)} .chat-msg-assistant`, { timeout: 20000 });
  await waitForPage(page, ([k, t]) => document.querySelector(`.tab[data-key="${k}"] .tab-title`)?.textContent === t, [key, long]);
  await waitForPage(page, (s) => !!document.querySelector(s), row(key));
  // The first turn end re-created the sidebar, which read all three buckets.
  await until(() => lists().includes('trash'));

  fake.calls.length = 0;
  await send(page, key, '第二句');
  await waitForPage(page, (s) => document.querySelectorAll(`${s} .chat-msg-assistant`).length === 2, pane(key), { timeout: 20000 });
  await waitForPage(page, (k) => document.querySelector(`.tab[data-key="${k}"] .tab-dot`)?.getAttribute('data-state') === 'ok', key);
  await until(() => lists().includes('active'));
  // "刷新" reads the three buckets once more; a re-creation at this turn end would have read them too.
  await page.click('.sl-head button:has-text("刷新")');
  await until(() => lists().includes('trash'));
  assert.equal(lists().filter((b) => b === 'trash').length, 1);
  await page.unroute('**/__ipc');
  assert.deepEqual(problems.filter((p) => !/history_read|session_image/.test(p)), []);
});

test('the settings button never lies on the input area, with the sidebar shown or folded', async () => {
  const { page, problems } = browser;
  const [key] = await openChat(page, host, settingsFor(model));
  const box = `${pane(key)} .chat-input`;
  const layout = () => page.evaluate((b) => {
    const rect = (el) => {
      const r = el.getBoundingClientRect();
      return { l: r.left, t: r.top, r: r.right, b: r.bottom };
    };
    const button = rect(document.querySelector('.corner-settings'));
    const input = rect(document.querySelector(b));
    const text = rect(document.querySelector(`${b} textarea`));
    // What a click reaches at the button's middle and at the left end of the text box.
    const at = (x, y) => document.elementFromPoint(x, y);
    return {
      button, input, view: { r: innerWidth, b: innerHeight },
      buttonHit: !!at((button.l + button.r) / 2, (button.t + button.b) / 2)?.closest('.corner-settings'),
      textHit: !!at(text.l + 4, (text.t + text.b) / 2)?.closest(b),
    };
  }, box);
  const apart = (a, b) => a.r <= b.l || b.r <= a.l || a.b <= b.t || b.b <= a.t;
  try {
    for (const [width, height] of [[960, 640], [1280, 840]]) {
      await page.setViewportSize({ width, height });
      for (const folded of [false, true]) {
        if (folded !== !!(await page.$('.sl-reopen'))) await page.click(folded ? '.sl-head button[title="收起侧栏"]' : '.sl-reopen');
        await page.waitForSelector(folded ? '.sl-reopen' : '.sl');
        const l = await layout();
        const where = `${width}×${height}, sidebar ${folded ? 'folded' : 'shown'}: ${JSON.stringify(l)}`;
        assert.ok(apart(l.button, l.input), where);
        assert.ok(l.button.l >= 0 && l.button.t >= 0 && l.button.r <= l.view.r && l.button.b <= l.view.b, where);
        assert.ok(l.buttonHit && l.textHit, where);
        for (const theme of ['dark', 'light']) {
          await page.evaluate((t) => window.__velmoTest.applyTheme(t), theme);
          await shot(page, `main-settings-${folded ? 'folded' : 'shown'}-${width}-${theme}`);
        }
        await page.evaluate(() => window.__velmoTest.applyTheme('dark'));
      }
    }
    // Folded, the button still opens the settings.
    await page.click('.corner-settings');
    await page.waitForSelector('.settings-overlay');
  } finally {
    await page.setViewportSize({ width: 1280, height: 840 });
  }
  assert.deepEqual(problems.filter((p) => !/history_read|session_image/.test(p)), []);
});
