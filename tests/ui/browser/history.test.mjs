// The history sidebar against the real history commands: buckets, a logged session replayed with its
// pictures and resumed, and rename, archive, trash, restore and purge moving the log between the
// bucket folders (refused while the session runs). Waits for the history commands.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { shot, waitForPage, withPeers } from './support.mjs';
import {
  agentStatus, hasCommand, openChat, pane, settingsFor,
} from './chat-support.mjs';

let host;
let browser;
let model;

withPeers((p) => ({ host, browser, model } = p));

// Where the session's log lies now: the folder holding "session-{key}.jsonl" under the data root.
function logFolder(key) {
  const name = `session-${key}.jsonl`;
  const walk = (d) => {
    for (const e of readdirSync(d)) {
      const p = path.join(d, e);
      if (e === name) return d;
      if (statSync(p).isDirectory()) {
        const found = walk(p);
        if (found) return found;
      }
    }
    return null;
  };
  return existsSync(host.dataDir) ? walk(host.dataDir) : null;
}

const row = (key) => `.sl-row[data-key="${key}"]`;
const inBucket = (page, key, bucket) =>
  waitForPage(page, ([k, b]) => !!document.querySelector(`.sl-group[data-bucket="${b}"] .sl-row[data-key="${k}"]`), [key, bucket],
    { timeout: 20000 });

// A 2×2 PNG.
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==';

test('sidebar buckets, replay with pictures, resume, and moves between the buckets', async (t) => {
  const { page, problems } = browser;
  const [k1] = await openChat(page, host, settingsFor(model));
  if (!(await hasCommand(page, 'history_list', { bucket: 'active' }))) {
    t.skip('waits for the history commands: the host answers "Command history_list not found"');
    return;
  }
  // A first message with a picture; the first turn end re-creates the sidebar with the session in it.
  // (The listing leaves out logs under 2048 bytes: the message is long enough to pass that floor.)
  const text = `看看这张图：${'它的颜色、大小和内容都说一说。'.repeat(40)}`;
  await page.evaluate(([k, img, t]) => window.__velmoTest.sendMessage(k, t, [img]), [k1, PNG, text]);
  await page.waitForSelector(`${pane(k1)} .chat-msg-assistant`, { timeout: 20000 });
  await page.click('.sl-head-btn');
  await page.waitForSelector(`.sl-group[data-bucket="active"] ${row(k1)}`, { timeout: 20000 });
  assert.equal(await page.getAttribute(row(k1), 'class'), 'sl-row is-open is-active');

  // Closed, then opened from the sidebar: a read-only replay with its picture.
  await page.click(`.tab[data-key="${k1}"] .tab-x`);
  await waitForPage(page, (k) => !document.querySelector(`.tab[data-key="${k}"]`), k1);
  await page.click(`${row(k1)} .sl-main`);
  await page.waitForSelector(`.tab[data-key="${k1}"] .tab-dot[data-replay="1"]`);
  await page.waitForSelector(`${pane(k1)} .chat-msg img[src^="data:image/png"]`, { timeout: 20000 });
  assert.equal(await agentStatus(page, k1), null);
  // Opening it again only activates the same tab.
  await page.click(`${row(k1)} .sl-main`);
  assert.equal((await page.$$(`.tab[data-key="${k1}"]`)).length, 1);
  await shot(page, 'history-replay-dark');

  // "接着聊" turns the same tab live.
  await page.click(`${pane(k1)} button:has-text("接着聊")`);
  await waitForPage(page, (k) => !document.querySelector(`.tab[data-key="${k}"] .tab-dot[data-replay]`), k1);
  assert.notEqual(await agentStatus(page, k1), null);

  // Rename in the sidebar.
  await page.hover(row(k1));
  await page.click(`${row(k1)} button:has-text("改")`);
  await page.fill(`${row(k1)} .sl-rename`, '  我的会话  ');
  await page.press(`${row(k1)} .sl-rename`, 'Enter');
  await waitForPage(page, (s) => document.querySelector(`${s} .sl-title`)?.textContent === '我的会话', row(k1));
  assert.equal(await page.getAttribute(`${row(k1)} .sl-dot`, 'title') !== null, true);

  // While the session runs its log stays where the session writes it, and the sidebar says why.
  const liveFolder = logFolder(k1);
  await page.hover(row(k1));
  await page.click(`${row(k1)} button:has-text("归档")`);
  await waitForPage(page, () => (document.querySelector('.sl-err')?.textContent ?? '').endsWith('如果客户端正在用这个会话，先把它关掉。'));
  assert.match(await page.$eval('.sl-err', (e) => e.textContent), /^移动失败（.*）：Device or resource busy \(os error 16\)。/);
  assert.equal(logFolder(k1), liveFolder);
  assert.ok(await page.$(`.sl-group[data-bucket="active"] ${row(k1)}`));

  // Archive, take out, trash (not openable), restore, trash again and purge; the log moves each time.
  await page.click(`.tab[data-key="${k1}"] .tab-x`);
  const activeFolder = logFolder(k1);
  await page.hover(row(k1));
  await page.click(`${row(k1)} button:has-text("归档")`);
  await inBucket(page, k1, 'archived');
  const archivedFolder = logFolder(k1);
  assert.notEqual(archivedFolder, activeFolder);
  await page.hover(row(k1));
  await page.click(`${row(k1)} button:has-text("取出")`);
  await inBucket(page, k1, 'active');
  assert.equal(logFolder(k1), activeFolder);
  await page.hover(row(k1));
  await page.click(`${row(k1)} button:has-text("删除")`);
  await page.click('.sl-trash-toggle');
  await inBucket(page, k1, 'trash');
  const trashFolder = logFolder(k1);
  assert.notEqual(trashFolder, activeFolder);
  assert.equal(await page.isDisabled(`${row(k1)} .sl-main`), true);
  assert.equal(await page.$(`${row(k1)} button:has-text("改")`), null);
  await page.hover(row(k1));
  await page.click(`${row(k1)} button:has-text("恢复")`);
  await inBucket(page, k1, 'active');
  await page.hover(row(k1));
  await page.click(`${row(k1)} button:has-text("删除")`);
  await inBucket(page, k1, 'trash');
  await page.hover(row(k1));
  await page.click(`${row(k1)} button:has-text("彻底删")`);
  await page.click(`${row(k1)} button:has-text("确认删除")`);
  await waitForPage(page, (s) => !document.querySelector(s), row(k1));
  assert.equal(logFolder(k1), null);
  assert.deepEqual(problems, []);
});
