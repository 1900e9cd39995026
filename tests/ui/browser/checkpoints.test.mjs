// The change record of a session whose model edits one file and creates another: steps newest first
// with their backup tags, diffs drawn from checkpoint_diff, and undo to before the first step.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { shot, waitForPage, withPeers } from './support.mjs';
import { openChat, pane, send, settingsFor } from './chat-support.mjs';

let host;
let browser;
let model;

withPeers((p) => ({ host, browser, model } = p));

const A_BEFORE = 'one\ntwo\nthree\n';

test('steps, tags, diffs and undo to before step 1', async () => {
  const { page, problems } = browser;
  const ws = path.join(host.dataDir, 'workspace');
  mkdirSync(ws, { recursive: true });
  writeFileSync(path.join(ws, 'a.txt'), A_BEFORE);
  const [key] = await openChat(page, host, settingsFor(model));
  await model.enqueue(
    { tool_calls: [{ id: 'r1', name: 'read', input: { path: 'a.txt' } }] },
    { tool_calls: [{ id: 'e1', name: 'edit', input: { path: 'a.txt', old_string: 'two', new_string: 'TWO\n2.5' } }] },
    { tool_calls: [{ id: 'w1', name: 'write', input: { path: 'b.txt', content: 'new file\n' } }] },
    { text: ['改好了。'] },
  );
  await send(page, key, '改一下 a.txt，再建一个 b.txt');
  await page.waitForSelector(`${pane(key)} .chat-msg-assistant:has-text("改好了")`, { timeout: 30000 });
  assert.equal(readFileSync(path.join(ws, 'a.txt'), 'utf8'), 'one\nTWO\n2.5\nthree\n');

  const recordButton = `${pane(key)} .chat-head button:has-text("改动记录")`;
  // Both steps were recorded before the closing answer.
  assert.equal((await page.textContent(recordButton)).trim(), '改动记录 2');
  await page.click(recordButton);
  const panel = `${pane(key)} aside.ck`;
  await page.waitForSelector(panel);
  assert.equal(await page.getAttribute(panel, 'aria-label'), '改动记录');
  await waitForPage(page, (s) => document.querySelector(`${s} .pv-kind`)?.textContent === '2 步可退', panel);
  // The live events name the files; their backup tags come with the list read from disk, a moment later
  // on a loaded machine.
  await waitForPage(page, (s) => document.querySelector(`${s} .ck-step[data-n="2"] .ck-tag`)?.textContent === '当时不存在', panel);
  const steps = await page.$$eval(`${panel} .ck-step`, (els) => els.map((e) => ({
    n: e.querySelector('.ck-n').textContent,
    files: [...e.querySelectorAll('.ck-file')].map((f) => [f.querySelector('.ck-rel').textContent, f.querySelector('.ck-tag').textContent]),
    time: e.querySelector('.ck-time').textContent,
  })));
  assert.deepEqual(steps.map((s) => s.n), ['#2', '#1']);
  assert.deepEqual(steps[0].files, [['b.txt', '当时不存在']]);
  assert.deepEqual(steps[1].files, [['a.txt', '有备份']]);
  for (const s of steps) assert.match(s.time, /^\d\d:\d\d:\d\d$/);

  // The diff of a.txt in step 1: counts, sizes and line numbers as the back end computed them.
  const fileA = `${panel} .ck-step[data-n="1"] .ck-file`;
  await page.click(fileA);
  await page.waitForSelector(`${panel} .ck-lines`);
  assert.equal(await page.getAttribute(fileA, 'class'), 'ck-file is-open');
  assert.equal(await page.textContent(`${panel} .ck-add`), '+2');
  assert.equal(await page.textContent(`${panel} .ck-del`), '−1');
  assert.equal(await page.textContent(`${panel} .ck-bytes`), '14 B → 18 B');
  const lines = await page.$$eval(`${panel} .ck-line`, (els) => els.map((e) => [e.className, ...[...e.children].map((c) => c.textContent)]));
  assert.deepEqual(lines, [
    ['ck-line ck-line-ctx', '1', '1', ' ', 'one'],
    ['ck-line ck-line-del', '2', '', '-', 'two'],
    ['ck-line ck-line-add', '', '2', '+', 'TWO'],
    ['ck-line ck-line-add', '', '3', '+', '2.5'],
    ['ck-line ck-line-ctx', '3', '4', ' ', 'three'],
  ]);
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => window.__velmoTest.applyTheme(t), theme);
    await shot(page, `checkpoints-diff-${theme}`);
  }
  await page.evaluate(() => window.__velmoTest.applyTheme('dark'));
  // The same file again closes its diff.
  await page.click(fileA);
  await waitForPage(page, (s) => !document.querySelector(`${s} .ck-diff-area`), panel);

  // The newest step has no step after it: the question names only that step. Step 1's question
  // counts the one step after it; confirming it takes both back and the workspace goes back.
  await page.click(`${panel} .ck-step[data-n="2"] button:has-text("退回这一步之前")`);
  assert.equal(await page.textContent(`${panel} .ck-step[data-n="2"] .ck-confirm-text`), '退回第 2 步之前：这一步会退掉。');
  await page.click(`${panel} .ck-step[data-n="2"] button:has-text("算了")`);
  await page.click(`${panel} .ck-step[data-n="1"] button:has-text("退回这一步之前")`);
  const question = await page.textContent(`${panel} .ck-step[data-n="1"] .ck-confirm-text`);
  assert.equal(question, '退回第 1 步之前：这一步、以及它之后的 1 步，全都会退掉。');
  await page.click(`${panel} .ck-step[data-n="1"] button:has-text("确认退回")`);
  await page.waitForSelector(`${panel} .pv-hint-title:has-text("它还没改过你的文件")`, { timeout: 20000 });
  assert.equal(await page.textContent(`${panel} .pv-kind`), '0 步可退');
  assert.equal(readFileSync(path.join(ws, 'a.txt'), 'utf8'), A_BEFORE);
  assert.equal(existsSync(path.join(ws, 'b.txt')), false);
  await page.waitForSelector(`${pane(key)} .chat-msg:has-text("↩︎")`);

  // Escape closes the panel.
  await page.keyboard.press('Escape');
  await waitForPage(page, (s) => !document.querySelector(s), panel);
  assert.deepEqual(problems, []);
});
