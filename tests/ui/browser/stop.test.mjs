// Stopping a turn in the chat area against the real back end and a scripted model: a stop before the
// model has written anything ends the turn the way a later stop does, without an error, a report
// button or the needs-you signal.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { shot, waitForPage, withPeers } from './support.mjs';
import { openChat, pane, send, settingsFor } from './chat-support.mjs';

let host;
let browser;
let model;

withPeers((p) => ({ host, browser, model } = p));

// Signals are recorded, never heard (from the next page load on).
const recordSignals = () => browser.context.addInitScript(() => {
  window.__played = [];
  HTMLMediaElement.prototype.play = function play() {
    window.__played.push(this.src);
    return Promise.resolve();
  };
});

const turnEnded = (page, key) => waitForPage(page, (k) => {
  const p = document.querySelector(`.chat-wrap[data-skey="${k}"]`);
  return p?.querySelector('.chat-done') && !p.querySelector('.chat-working');
}, key, { timeout: 20000 });

async function waitForModelCall(count) {
  for (let i = 0; (await model.modelCalls()).length < count; i++) {
    assert.ok(i < 400, 'the model request never came');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Presses stop while the turn runs and waits for its end and its signal.
async function stopTurn(page, key) {
  await page.evaluate(() => { window.__played = []; });
  await page.locator(`${pane(key)} .btn-stop`).click();
  await turnEnded(page, key);
  await waitForPage(page, () => window.__played.length > 0);
}

// What the pane shows of the stopped turn: its notices, its report buttons and the signals played.
async function stoppedState(page, key) {
  return {
    notices: await page.locator(`${pane(key)} .chat-msg-notice`).allInnerTexts(),
    reports: await page.locator(`${pane(key)} button`, { hasText: '报告给老师' }).count(),
    played: (await page.evaluate(() => window.__played)).map((src) => (/needs-you/.test(src) ? 'needs-you' : /done-tip/.test(src) ? 'done' : src)),
  };
}

test('a stop before any output reads as a stop, like a stop after some output', async () => {
  const { page, problems } = browser;
  await recordSignals();
  await model.reset();
  const [key] = await openChat(page, host, settingsFor(model));

  // Stopped while the model has not sent a byte.
  await model.enqueue({ text: ['慢慢来'], stall: 'head' });
  await send(page, key, '第一条');
  await waitForModelCall(1);
  await stopTurn(page, key);
  await model.release();
  const early = await stoppedState(page, key);
  assert.deepEqual(early, { notices: [], reports: 0, played: ['done'] });
  await shot(page, 'stop-before-output-dark');

  // Stopped after part of the answer was shown.
  await model.enqueue({ text: ['写了一半'], stall: 'end' });
  await send(page, key, '第二条');
  await waitForPage(page, (k) => document.querySelector(`.chat-wrap[data-skey="${k}"] .chat-live-md`)?.textContent.includes('写了一半'), key);
  await stopTurn(page, key);
  await model.release();
  assert.deepEqual(await stoppedState(page, key), early);

  // The session goes on.
  await model.enqueue({ text: ['在'] });
  await send(page, key, '还在吗');
  await page.waitForSelector(`${pane(key)} .chat-msg-assistant:has-text("在")`, { timeout: 20000 });
  assert.deepEqual(problems, []);
});

test('a stop in the middle of a long answer keeps what was written on screen and in the conversation', async () => {
  const { page, problems } = browser;
  await model.reset();
  const [key] = await openChat(page, host, settingsFor(model));

  // About seventy paragraphs; the text block is still open when the stop comes.
  const paragraphs = Array.from({ length: 70 }, (_, i) => `第 ${i + 1} 段：${'长文'.repeat(60)}\n\n`);
  await model.enqueue({ text: paragraphs, stall: 'end' });
  await send(page, key, '写一篇长文');
  await waitForPage(page, (k) => document.querySelector(`.chat-wrap[data-skey="${k}"] .chat-live-md`)?.textContent.includes('第 70 段'), key, { timeout: 20000 });
  await page.locator(`${pane(key)} .btn-stop`).click();
  await turnEnded(page, key);
  await model.release();

  const answer = page.locator(`${pane(key)} .chat-msg-assistant`);
  await answer.first().waitFor({ timeout: 20000 });
  const shown = (await answer.allInnerTexts()).join('\n');
  for (const n of [1, 35, 70]) assert.ok(shown.includes(`第 ${n} 段`), `paragraph ${n} is gone from the pane`);
  assert.equal(await page.locator(`${pane(key)} .chat-live-md`).count(), 0);

  // The next request carries the cut answer as the assistant's.
  await model.enqueue({ text: ['好的'] });
  await send(page, key, '继续');
  await page.waitForSelector(`${pane(key)} .chat-msg-assistant:has-text("好的")`, { timeout: 20000 });
  const calls = await model.modelCalls();
  const messages = calls[calls.length - 1].json.messages;
  assert.deepEqual(messages.map((m) => m.role), ['user', 'assistant', 'user']);
  assert.equal(messages[1].content[0].text, paragraphs.join(''));
  assert.deepEqual(problems, []);
});
