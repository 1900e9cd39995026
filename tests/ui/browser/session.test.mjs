// The session pane in chromium against the real back end and velmo-fake-model: a streamed answer, the
// approval dialog and its answers, queued messages and stopping, failed turns and ended sessions, the
// working clock, the input box (keys, pasted pictures) and the end-of-turn signals.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ipcFromPage, launchBrowser, shot, startFakeModel, startHost, waitForPage } from './support.mjs';

let host;
let browser;
let fake;

before(async () => {
  host = await startHost();
  fake = await startFakeModel();
  browser = await launchBrowser(host);
  // Signals are watched, never heard: play() is recorded and succeeds silently, or is refused when a
  // test says so; speech is recorded and ends at once.
  await browser.context.addInitScript(() => {
    window.__played = [];
    window.__spoken = [];
    window.__allowAudio = true;
    HTMLMediaElement.prototype.play = function play() {
      window.__played.push(this.src);
      return window.__allowAudio ? Promise.resolve() : Promise.reject(new DOMException('refused', 'NotAllowedError'));
    };
    if (window.speechSynthesis) {
      window.speechSynthesis.speak = (u) => {
        window.__spoken.push(u.text);
        setTimeout(() => u.onend?.(new Event('end')), 0);
      };
    }
  });
});

after(async () => {
  await browser?.close();
  await fake?.stop();
  if (host) assert.equal(await host.stop(), 0);
});

const workspace = () => path.join(host.dataDir, 'workspace');

// Settings for the fake endpoint, a new agent session, and a page showing that session's pane.
async function openPane({ theme = 'dark', page = browser.page } = {}) {
  await fake.reset();
  await page.goto(host.url);
  const saved = await ipcFromPage(page, 'save_settings', {
    settings: { baseUrl: fake.base, apiKey: 'sk-fake', model: 'fake-model', apiFormat: 'anthropic', permissionMode: 'cautious', theme },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  const started = await ipcFromPage(page, 'agent_start', {});
  assert.equal(started.ok, true, JSON.stringify(started));
  const key = started.value;
  await page.evaluate((t) => localStorage.setItem('velmo-theme', t), theme);
  await page.goto(`${host.url}#velmo-pane=${key}`);
  await page.reload();
  await page.waitForSelector(`.chat-wrap[data-skey="${key}"]`);
  await waitForPage(page, () => window.__velmoTest?.eventStreamConnected?.());
  return { page, key };
}

const pane = (page) => page.locator('#velmo-test-pane .chat-wrap');
const text = (page, sel) => page.locator(`#velmo-test-pane ${sel}`).allInnerTexts();

async function send(page, message) {
  await page.locator('#velmo-test-pane .chat-textarea').fill(message);
  await page.locator('#velmo-test-pane .chat-textarea').press('Enter');
}

async function waitText(page, sel, want, timeout = 20000) {
  await waitForPage(
    page,
    ([s, w]) => [...document.querySelectorAll(`#velmo-test-pane ${s}`)].some((e) => e.textContent.includes(w)),
    [sel, want],
    { timeout },
  );
}

const turnEnded = (page) => waitForPage(page, () => document.querySelector('#velmo-test-pane .chat-done') && !document.querySelector('#velmo-test-pane .chat-working'));

function editCall(id, file, from, to) {
  return { id, name: 'edit', input: { path: file, old_string: from, new_string: to } };
}

test('a streamed answer, an edit approved in the dialog, the final answer with its tips and figures', async () => {
  const file = path.join(workspace(), 'notes.txt');
  mkdirSync(workspace(), { recursive: true });
  writeFileSync(file, 'hello\nworld\n');
  for (const theme of ['dark', 'light']) {
    writeFileSync(file, 'hello\nworld\n');
    const { page } = await openPane({ theme });
    await fake.enqueue(
      { text: ['我先', '看一下', '这个文件，', '然后改掉它。'], pause_ms: 120, tool_calls: [editCall('tu1', file, 'hello', 'hi there')] },
      {
        text: ['改好了。', '文件的第一行现在是 hi there。\n\n', '<<<', '建议\n- 再检查一遍\n2) 把结果', '发给同事\n>>>'],
        pause_ms: 120,
        usage: { input_tokens: 1234, output_tokens: 56 },
      },
    );
    // Every text the live bubble shows, as it changes.
    await page.evaluate(() => {
      window.__live = [];
      new MutationObserver(() => {
        const live = document.querySelector('#velmo-test-pane .chat-live-md');
        if (live && window.__live[window.__live.length - 1] !== live.textContent) window.__live.push(live.textContent);
      }).observe(document.getElementById('velmo-test-pane'), { subtree: true, childList: true, characterData: true });
    });
    await send(page, '把 notes.txt 的 hello 改成 hi there');

    await page.waitForSelector('#velmo-test-pane .ap');
    assert.equal(await page.locator('#velmo-test-pane .ap-title').innerText(), 'Velmo 要改工作区里的文件');
    assert.deepEqual(await text(page, '.ap .tc-diff-old'), ['- hello']);
    assert.deepEqual(await text(page, '.ap .tc-diff-new'), ['+ hi there']);
    assert.equal(await page.locator('#velmo-test-pane .chat-body .tc[data-state="wait"] .tc-wait').innerText(), '等你确认');
    // The dialog holds the focus itself, so an Enter cannot press a button.
    assert.equal(await page.evaluate(() => document.activeElement?.className), 'ap');
    await shot(page, `session-approval-${theme}`);

    await page.locator('#velmo-test-pane .ap-btns button', { hasText: '允许这一次' }).click();
    await waitText(page, '.chat-body .tc-ok', '完成');
    assert.equal(readFileSync(file, 'utf8'), 'hi there\nworld\n');
    await turnEnded(page);

    const live = await page.evaluate(() => window.__live.filter((t) => t !== ''));
    assert.ok(live.length >= 3, `the live bubble grew piece by piece: ${JSON.stringify(live)}`);
    for (const t of live) assert.ok(!t.includes('<'), `the live bubble showed a marker: ${t}`);

    assert.deepEqual(await text(page, '.guide-chip'), ['再检查一遍', '把结果发给同事']);
    assert.match((await text(page, '.chat-msg-assistant')).at(-1), /改好了。文件的第一行现在是 hi there。/);
    assert.ok(!(await pane(page).innerText()).includes('<<<建议'));
    assert.equal(await page.locator('#velmo-test-pane .chat-done').innerText(), '答完了');
    const stats = await text(page, '.chat-stat');
    assert.match(stats[0], /^\d+\.\ds · 首字 \d+\.\ds$/);
    assert.match(stats[1], /^[\d.]+k?↑ [\d.]+k?↓$/);
    assert.ok((await text(page, '.chat-cost')).length === 1);
    const box = page.locator('#velmo-test-pane .chat-textarea');
    assert.equal(await box.getAttribute('placeholder'), '再检查一遍\u3000（按 Tab 直接采用）');
    await box.focus();
    await page.keyboard.press('Tab');
    assert.equal(await box.inputValue(), '再检查一遍');
    await shot(page, `session-answer-${theme}`);
  }
});

test('signals: the done sound at the end of a turn, speech when audio is refused, needs-you after a failure', async () => {
  const { page } = await openPane();
  await send(page, '你好');
  await turnEnded(page);
  await waitForPage(page, () => window.__played.length > 0);
  assert.match((await page.evaluate(() => window.__played))[0], /done-tip/);

  await page.evaluate(() => {
    window.__allowAudio = false;
    window.__played = [];
  });
  await send(page, '再来');
  await waitForPage(page, () => window.__spoken.length > 0);
  assert.deepEqual(await page.evaluate(() => window.__spoken), ['任务完成，请看电脑。']);

  await page.evaluate(() => {
    window.__allowAudio = true;
    window.__played = [];
  });
  await fake.enqueue({ status: 401, error_type: 'authentication_error', message: 'invalid x-api-key' });
  await send(page, '这次会失败');
  await waitForPage(page, () => window.__played.length > 0, null, { timeout: 30000 });
  assert.match((await page.evaluate(() => window.__played))[0], /needs-you/);
});

test('answers: refused with Escape, one dialog per request, a failed delivery, remembered for the session', async () => {
  const file = path.join(workspace(), 'answers.txt');
  mkdirSync(workspace(), { recursive: true });
  const { page } = await openPane();

  // Escape answers "拒绝": the file stays as it was.
  writeFileSync(file, 'keep\n');
  await fake.enqueue({ tool_calls: [editCall('e1', file, 'keep', 'lost')] }, { text: '不改了。' });
  await send(page, '再改一次');
  await page.waitForSelector('#velmo-test-pane .ap');
  await page.keyboard.press('Escape');
  await waitForPage(page, () => !document.querySelector('#velmo-test-pane .ap'));
  await turnEnded(page);
  assert.equal(readFileSync(file, 'utf8'), 'keep\n');

  // Two requests in one answer: one dialog each, the older first; a failed delivery stays in the
  // dialog with its buttons usable, and the next dialog starts without that error.
  const f2 = path.join(workspace(), 'second.txt');
  writeFileSync(f2, 'b\n');
  await fake.enqueue({ tool_calls: [editCall('p1', file, 'keep', 'k2'), editCall('p2', f2, 'b', 'b2')] }, { text: '两个都好了。' });
  let failNext = true;
  await page.route('**/__ipc', async (route) => {
    const body = route.request().postDataJSON();
    if (body?.cmd === 'agent_approve' && failNext) {
      failNext = false;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: '网络断了' }) });
    } else {
      await route.continue();
    }
  });
  await send(page, '两个文件都改');
  await page.waitForSelector('#velmo-test-pane .ap');
  assert.match(await page.locator('#velmo-test-pane .ap-detail').innerText(), /answers\.txt/);
  await page.locator('#velmo-test-pane .ap-btns button', { hasText: '允许这一次' }).click();
  await waitText(page, '.ap-err', '答复没能送达：网络断了');
  assert.equal(await page.locator('#velmo-test-pane .ap-btns button:disabled').count(), 0);
  await page.locator('#velmo-test-pane .ap-btns button', { hasText: '允许这一次' }).click();
  await waitText(page, '.ap-detail', 'second.txt');
  assert.equal(await page.locator('#velmo-test-pane .ap-err').count(), 0);
  await page.locator('#velmo-test-pane .ap-btns button', { hasText: '允许这一次' }).click();
  await turnEnded(page);
  await page.unroute('**/__ipc');
  assert.equal(readFileSync(file, 'utf8'), 'k2\n');
  assert.equal(readFileSync(f2, 'utf8'), 'b2\n');

  // "允许，本会话不再问": the same call later passes without asking.
  // Every edit of the session passes from now on, so this part comes last.
  writeFileSync(file, 'one\n');
  const same = editCall('a1', file, 'one', 'two');
  await fake.enqueue({ tool_calls: [same] }, { text: '好。' }, { tool_calls: [{ ...same, id: 'a2' }] }, { text: '好。' });
  await send(page, '改');
  await page.locator('#velmo-test-pane .ap-btns button', { hasText: '允许，本会话不再问' }).click();
  await turnEnded(page);
  assert.equal(readFileSync(file, 'utf8'), 'two\n');
  // A dialog would hold the turn open: it ends on its own, and the call passed on the remembered answer.
  await send(page, '同样再来一次');
  await turnEnded(page);
  assert.equal(await page.locator('#velmo-test-pane .ap').count(), 0);
  await page.locator('#velmo-test-pane .chat-head button', { hasText: '事件流' }).click();
  await waitText(page, '.chat-raw-k', 'approval/cached');
  await page.locator('#velmo-test-pane .chat-head button', { hasText: '事件流' }).click();
});

test('the approval dialog shows the whole command: a hidden second line and no-break spaces', async () => {
  const { page } = await openPane();
  const command = 'ls -la #' + '\u00a0'.repeat(300) + '\necho second-line-ran > ran.txt';
  await fake.enqueue({ tool_calls: [{ id: 'b1', name: 'bash', input: { command } }] }, { text: '好。' });
  await send(page, '列一下文件');
  await page.waitForSelector('#velmo-test-pane .ap .tc-cmd');
  const shown = page.locator('#velmo-test-pane .ap .tc-cmd');
  const lines = (await shown.innerText()).split('\n');
  assert.equal(lines.length, 2, JSON.stringify(lines));
  assert.ok(lines[0].startsWith('ls -la #NBSPNBSP'), lines[0]);
  assert.ok(lines[0].endsWith('NBSP↵'), lines[0]);
  assert.equal(lines[1], 'echo second-line-ran > ran.txt');
  assert.equal(await page.locator('#velmo-test-pane .ap .tc-cmd .vis-mark', { hasText: 'NBSP' }).count(), 300);
  // Wrapped, never cut: nothing runs off to the side, and the second line is in the box.
  const box = await shown.evaluate((e) => ({ scroll: e.scrollWidth, client: e.clientWidth, overflow: getComputedStyle(e).textOverflow }));
  assert.ok(box.scroll <= box.client, JSON.stringify(box));
  assert.notEqual(box.overflow, 'ellipsis');
  await page.locator('#velmo-test-pane .ap .tc-cmd').getByText('echo second-line-ran').scrollIntoViewIfNeeded();
  assert.ok(await page.locator('#velmo-test-pane .ap .tc-cmd').getByText('echo second-line-ran').isVisible());
  await shot(page, 'session-approval-hidden-line');
  // The card in the conversation shows the same.
  assert.equal(await page.locator('#velmo-test-pane .chat-body .tc .tc-cmd .vis-mark', { hasText: 'NBSP' }).count(), 300);
  await page.locator('#velmo-test-pane .ap-btns button', { hasText: '拒绝' }).click();
  await turnEnded(page);
  assert.equal(existsSync(path.join(workspace(), 'ran.txt')), false);
});

test('queue and stop: a message sent during a turn waits as "排队中…", stopping ends the turn', async () => {
  const { page } = await openPane();
  await fake.enqueue({ text: ['第一轮'], stall: 'end' });
  await send(page, '第一条');
  await waitText(page, '.chat-live-md', '第一轮');
  await send(page, '第二条');
  await waitText(page, '.chat-pending', '排队中…');
  // The first turn is released; the session then takes the queued message up with its prompt record.
  await fake.release();
  await waitForPage(page, () => !document.querySelector('#velmo-test-pane .chat-pending'));
  await turnEnded(page);
  assert.deepEqual(await text(page, '.chat-msg-user .chat-msg-text'), ['第一条', '第二条']);

  // Stopped while the model has not answered yet: the session's one remark is the stop line.
  await fake.enqueue({ text: ['慢慢来'], stall: 'head' });
  const asked = (await fake.modelCalls()).length;
  await send(page, '第三条');
  for (let i = 0; (await fake.modelCalls()).length === asked; i++) {
    assert.ok(i < 400, 'the model request never came');
    await new Promise((r) => setTimeout(r, 50));
  }
  let letGo;
  const held = new Promise((resolve) => (letGo = resolve));
  await page.route('**/__ipc', async (route) => {
    if (route.request().postDataJSON()?.cmd === 'agent_interrupt') await held;
    await route.continue();
  });
  await page.locator('#velmo-test-pane .btn-stop').click();
  await waitText(page, '.btn-stop', '正在停止…');
  assert.equal(await page.locator('#velmo-test-pane .btn-stop').isDisabled(), true);
  letGo();
  await turnEnded(page);
  await page.unroute('**/__ipc');
  await fake.release();
  await waitForPage(page, () => document.querySelector('#velmo-test-pane .chat-logpath')?.textContent.includes('stderr'));
  // The log line counts the session's remarks, which only the raw view shows; the stop line is one.
  await page.locator('#velmo-test-pane .chat-head button', { hasText: '事件流' }).click();
  const lines = await page.locator('#velmo-test-pane .chat-raw-row:has([data-kind="stderr"]) .chat-raw-v').allInnerTexts();
  assert.ok(lines.includes('{"line":"已停下。会话还在，接着说要做什么就行。"}'), JSON.stringify(lines));
  assert.match(await page.locator('#velmo-test-pane .chat-logpath').innerText(), new RegExp(`^日志：.*session-.*\\.jsonl（stderr ${lines.length} 行）$`));
  assert.equal(await page.locator('#velmo-test-pane .chat-msg', { hasText: '已停下' }).count(), 0);
  await shot(page, 'session-raw-dark');
});

test('failures: a failed turn offers a report and shows no figures; a session ended from outside disables the box', async () => {
  const { page, key } = await openPane();
  await fake.enqueue({ status: 401, error_type: 'authentication_error', message: 'invalid x-api-key' });
  await send(page, '你好');
  await waitText(page, '.chat-msg-notice', '本轮出错：', 30000);
  await turnEnded(page);
  assert.deepEqual(await text(page, '.chat-msg-notice .btn'), ['报告给老师']);
  assert.equal(await page.locator('#velmo-test-pane .chat-stat').count(), 0);
  assert.equal(await page.locator('#velmo-test-pane .chat-cost').count(), 0);
  await shot(page, 'session-failed-dark');

  assert.equal((await ipcFromPage(page, 'agent_stop', { key })).ok, true);
  await waitText(page, '.chat-msg-notice', '会话结束：');
  const box = page.locator('#velmo-test-pane .chat-textarea');
  assert.equal(await box.isDisabled(), true);
  assert.equal(await box.getAttribute('placeholder'), '会话已结束，点右上角「重开」');
  assert.equal(await page.locator('#velmo-test-pane .chat-dot').getAttribute('data-state'), 'err');
  assert.equal(await page.locator('#velmo-test-pane .chat-mic').count(), 0);
});

test('a pane whose session is gone starts ended', async () => {
  const { page } = browser;
  await page.goto(`${host.url}#velmo-pane=no-such-session`);
  await page.reload();
  await waitForPage(page, () => document.querySelector('#velmo-test-pane .chat-textarea')?.disabled);
  assert.equal(await page.locator('#velmo-test-pane .chat-dot').getAttribute('data-state'), 'err');
});

test('clock: the nine working words every 4 s, the slow picture from 45 s', async () => {
  // A page of its own: its clock stays installed.
  const page = await browser.context.newPage();
  await page.clock.install();
  // The agent reports its task state ("在等模型") at once, and a task label takes the words' place;
  // this page never hears of it, so the words show.
  await page.addInitScript(() => {
    const add = EventSource.prototype.addEventListener;
    EventSource.prototype.addEventListener = function addEventListener(type, fn, opts) {
      if (type !== 'session-event') return add.call(this, type, fn, opts);
      return add.call(this, type, (ev) => JSON.parse(ev.data).kind !== 'task_state' && fn(ev), opts);
    };
  });
  await openPane({ page });
  await fake.enqueue({ text: ['想'], stall: 'head' });
  await send(page, '慢慢想');
  await page.waitForSelector('#velmo-test-pane .chat-working');
  // From here the page's time moves only when the test moves it (installed, it runs with the real
  // time, which on a loaded machine would move the words on between two looks).
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  const words = [];
  for (let i = 0; i < 10; i++) {
    words.push(await page.locator('#velmo-test-pane .chat-working-word').innerText());
    await page.clock.runFor(4000);
  }
  // The nine words in their order, one every 4 s, then round again. A slow start may have moved
  // past the first before the clock stood still.
  const all = ['思考中', '琢磨中', '翻资料', '推敲中', '试着跑一下', '梳理思路', '动手改', '换个角度', '再检查一遍'];
  const first = all.indexOf(words[0]);
  assert.ok(first >= 0, words[0]);
  assert.deepEqual(words, Array.from({ length: 10 }, (_, i) => all[(first + i) % all.length]));
  assert.equal(await page.locator('#velmo-test-pane .chat-working-cat').count(), 1);
  await page.clock.runFor(45000 - 40000);
  const slow = await page.locator('#velmo-test-pane .chat-working-img').getAttribute('src');
  assert.match(slow, /emo-overtime-sm/);
  await fake.release();
  await page.clock.resume();
  await turnEnded(page);
  await page.close();
});

test('Escape: the settings overlay over a waiting dialog closes alone; the dialog of a hidden pane is left alone', async () => {
  const file = path.join(workspace(), 'escape.txt');
  mkdirSync(workspace(), { recursive: true });
  writeFileSync(file, 'a\n');
  const { page, key } = await openPane();
  const other = (await ipcFromPage(page, 'agent_start', {})).value;
  await page.goto(`${host.url}#velmo-pane=${key}&hidden=${other}`);
  await page.reload();
  await waitForPage(page, () => window.__velmoTest?.eventStreamConnected?.());
  const visible = `#velmo-test-pane .chat-wrap[data-skey="${key}"]`;
  const hidden = `#velmo-test-pane .chat-wrap[data-skey="${other}"]`;
  await page.waitForSelector(`${visible} .chat-textarea`);

  await fake.enqueue({ tool_calls: [editCall('x1', file, 'a', 'b')] }, { text: '好。' });
  await page.locator(`${visible} .chat-textarea`).fill('改一下');
  await page.locator(`${visible} .chat-textarea`).press('Enter');
  await page.waitForSelector(`${visible} .ap`);
  // The main screen's settings overlay opens over the waiting dialog: Escape closes the overlay only.
  await page.waitForSelector('.corner-settings', { state: 'attached' });
  await page.evaluate(() => document.querySelector('.corner-settings').click());
  await page.waitForSelector('.settings-overlay .settings-card');
  await page.keyboard.press('Escape');
  await waitForPage(page, () => !document.querySelector('.settings-overlay'));
  assert.equal(await page.locator(`${visible} .ap`).count(), 1);
  await page.keyboard.press('Escape');
  await waitForPage(page, (sel) => !document.querySelector(sel), `${visible} .ap`);
  await turnEnded(page);
  assert.equal(readFileSync(file, 'utf8'), 'a\n');

  // A request of the hidden pane's session: Escape on the page does not answer it, so it still
  // waits and an allow given afterwards goes through.
  await fake.enqueue({ tool_calls: [editCall('y1', file, 'a', 'c')] }, { text: '好。' });
  assert.equal((await ipcFromPage(page, 'agent_send', { key: other, text: '改成 c', images: [] })).ok, true);
  await page.waitForSelector(`${hidden} .ap`, { state: 'attached' });
  await page.keyboard.press('Escape');
  const id = (await page.locator(`${hidden} .ap`).getAttribute('aria-labelledby')).replace('ap-title-', '');
  assert.equal((await ipcFromPage(page, 'agent_approve', { id, allow: true, remember: false, tool: 'edit', key: other })).ok, true);
  for (let i = 0; readFileSync(file, 'utf8') !== 'c\n'; i++) {
    assert.ok(i < 400, `the hidden pane's request was answered by Escape: ${readFileSync(file, 'utf8')}`);
    await new Promise((r) => setTimeout(r, 50));
  }
});

// A 1×1 PNG and a 1×1 BMP.
const PNG_1x1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const BMP_1x1 = 'Qk06AAAAAAAAADYAAAAoAAAAAQAAAAEAAAABABgAAAAAAAQAAAAAAAAAAAAAAAAAAAAAAAAA/wAAAA==';

// Pastes files (and optionally text) into the text box the way the clipboard hands them over.
function paste(page, files, textData) {
  return page.evaluate(
    ([fs, t]) => {
      const dt = new DataTransfer();
      for (const f of fs) {
        const bytes = Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0));
        dt.items.add(new File([bytes], f.name, { type: f.type }));
      }
      if (t) dt.setData('text/plain', t);
      const box = document.querySelector('#velmo-test-pane .chat-textarea');
      box.focus();
      const ev = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
      const taken = !box.dispatchEvent(ev);
      if (!taken && t) document.execCommand('insertText', false, t);
    },
    [files, textData],
  );
}

test('input: composing, Shift+Enter, pasted pictures reach the model, a BMP is refused', async () => {
  const { page } = await openPane();
  const box = page.locator('#velmo-test-pane .chat-textarea');
  await box.fill('还在打字');
  // Enter while an input method composes belongs to the input method.
  await box.dispatchEvent('keydown', { key: 'Enter', keyCode: 229, isComposing: true });
  assert.equal(await box.inputValue(), '还在打字');
  assert.equal(await page.locator('#velmo-test-pane .chat-msg-user').count(), 0);
  await box.press('Shift+Enter');
  await box.pressSequentially('第二行');
  assert.equal(await box.inputValue(), '还在打字\n第二行');
  await box.fill('');

  await paste(page, [{ name: 'shot.png', type: 'image/png', b64: PNG_1x1 }], '这段文字会被丢掉');
  await page.waitForSelector('#velmo-test-pane .chat-attach-item img[alt="待发送的图片 1"]');
  assert.equal(await box.inputValue(), '');
  await box.fill('看看这张图');
  await box.press('Enter');
  await turnEnded(page);
  const last = (await fake.modelCalls()).at(-1).json;
  const blocks = last.messages.at(-1).content;
  const image = blocks.find((b) => b.type === 'image');
  assert.ok(image, JSON.stringify(blocks));
  assert.equal(image.source.media_type, 'image/png');
  assert.equal(image.source.data, PNG_1x1);
  assert.equal(await page.locator('#velmo-test-pane .chat-msg-user .chat-msg-imgs img[alt="第 1 张图"]').count(), 1);

  await paste(page, [{ name: 'old.bmp', type: 'image/bmp', b64: BMP_1x1 }]);
  await page.waitForSelector('#velmo-test-pane .chat-attach-item');
  await page.locator('#velmo-test-pane .btn-primary', { hasText: '发送' }).click();
  await waitText(page, '.chat-msg-notice', '发送失败：第 1 张图是不支持的格式');
  await waitText(page, '.chat-err', '第 1 张图是不支持的格式');
  await shot(page, 'session-input-dark');
});

test('with reduced motion asked for, every caret and loop stands still', async () => {
  const { page } = await openPane();
  // One element of each looping kind inside the pane, the live answer's caret among them.
  const probe = () => page.evaluate(() => {
    const root = document.getElementById('velmo-test-pane');
    const made = ['chat-live', 'chat-caret', 'chat-typing-dot', 'tab-attn', 'chat-work-word'].map((cls) => {
      const el = document.createElement('span');
      el.className = cls;
      el.textContent = 'x';
      root.appendChild(el);
      return el;
    });
    const counts = [getComputedStyle(made[0], '::after').animationIterationCount,
      ...made.slice(1).map((el) => getComputedStyle(el).animationIterationCount)];
    for (const el of made) el.remove();
    return counts;
  });
  try {
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.deepEqual(await probe(), ['infinite', 'infinite', 'infinite', 'infinite', 'infinite']);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const counts = await probe();
    assert.deepEqual(counts.filter((c) => c === 'infinite'), [], JSON.stringify(counts));
    assert.equal(await page.evaluate(() => document.getAnimations().filter((a) => a.effect?.getTiming().iterations === Infinity).length), 0);
  } finally {
    await page.emulateMedia({ reducedMotion: null });
  }
});

// Commands that later back-end work adds: their checks wait for them.
async function missing(page, cmd, args = {}) {
  const r = await ipcFromPage(page, cmd, args);
  return !r.ok && /^Command .* not found$/.test(String(r.error));
}

test('replay of a logged session with its pictures, and resuming it', async (t) => {
  const { page } = browser;
  await page.goto(host.url);
  if (await missing(page, 'history_read', { key: 'x' })) return t.skip('history_read is not there yet');
  const { key } = await openPane();
  await paste(page, [{ name: 'shot.png', type: 'image/png', b64: PNG_1x1 }]);
  await page.waitForSelector('#velmo-test-pane .chat-attach-item');
  await send(page, '记下这句和这张图');
  await turnEnded(page);

  await page.goto(`${host.url}#velmo-pane=${key}&replay=1`);
  await page.reload();
  await waitText(page, '.chat-msg-user', '记下这句和这张图');
  const src = await page.locator('#velmo-test-pane .chat-msg-user img[alt="第 1 张图"]').getAttribute('src');
  assert.match(src, /^data:image\/png;base64,/);
  assert.equal(await page.locator('#velmo-test-pane .chat-head-title').innerText(), '历史回看');
  assert.equal(await page.locator('#velmo-test-pane .chat-head-tag').innerText(), '只读');
  assert.equal(await page.locator('#velmo-test-pane .chat-done').count(), 0);
  assert.equal(await page.locator('#velmo-test-pane .guide-chip').count(), 0);
  await shot(page, 'session-replay-dark');

  // Still running: the resume fails and the pane stays a replay.
  await page.locator('#velmo-test-pane .chat-resume .btn-primary').click();
  await waitText(page, '.chat-err', '续接失败：这个会话正在运行，不用续接');
  assert.equal((await ipcFromPage(page, 'agent_stop', { key })).ok, true);
  await page.locator('#velmo-test-pane .chat-resume .btn-primary').click();
  await waitText(page, '.chat-head-title', '会话');
  await page.waitForSelector('#velmo-test-pane .chat-textarea');
  await send(page, '接着说');
  await turnEnded(page);
  assert.deepEqual((await text(page, '.chat-msg-user .chat-msg-text')).slice(-2), ['记下这句和这张图', '接着说']);
});

test('the report button of a failed turn', async (t) => {
  const { page } = browser;
  await page.goto(host.url);
  if (await missing(page, 'diag_report')) return t.skip('diag_report is not there yet');
  await openPane();
  await fake.enqueue({ status: 401, error_type: 'authentication_error', message: 'invalid x-api-key' });
  await send(page, '你好');
  await waitText(page, '.chat-msg-notice .btn', '报告给老师', 30000);
  await page.locator('#velmo-test-pane .chat-msg-notice .btn', { hasText: '报告给老师' }).click();
  // Sent: the notice says so; refused (no service in tests): a notice with the reason, the button usable.
  await waitForPage(page, () => {
    const btn = document.querySelector('#velmo-test-pane .chat-msg-notice .btn');
    return btn && !btn.disabled && btn.textContent !== '上报中…';
  }, null, { timeout: 30000 });
  const label = await page.locator('#velmo-test-pane .chat-msg-notice .btn').first().innerText();
  if (label !== '已上报 ✓') {
    assert.equal(label, '报告给老师');
    await waitText(page, '.chat-msg-notice', '上报没成功：');
  }
});

// A copy of the host with the fake coding CLI beside it, so that it finds a CLI to run.
async function startHostWithCli() {
  const dir = mkdtempSync(path.join(tmpdir(), 'velmo-cli-host-'));
  copyFileSync(process.env.VELMO_TESTHOST, path.join(dir, 'velmo-testhost'));
  copyFileSync(process.env.VELMO_FAKE_CLI, path.join(dir, 'claude'));
  chmodSync(path.join(dir, 'velmo-testhost'), 0o755);
  chmodSync(path.join(dir, 'claude'), 0o755);
  // The fake answers nothing before both messages came in, and pauses before each answer: the second
  // message surely waits in the queue, and a pane that went idle between the answers has time to show it.
  process.env.FAKE_CLI_MODE = 'await=2;slow=1000';
  try {
    const cliHost = await startHost({ bin: path.join(dir, 'velmo-testhost') });
    return { ...cliHost, async stop() { const code = await cliHost.stop(); rmSync(dir, { recursive: true, force: true }); return code; } };
  } finally {
    delete process.env.FAKE_CLI_MODE;
  }
}

test('coding-CLI sessions: text only, the stop tooltip, busy until the queued message is answered', async (t) => {
  if (!process.env.VELMO_FAKE_CLI) return t.skip('no fake coding CLI built');
  const cliHost = await startHostWithCli();
  const cliBrowser = await launchBrowser(cliHost);
  try {
    const page = cliBrowser.page;
    await page.goto(cliHost.url);
    await fake.reset();
    const saved = await ipcFromPage(page, 'save_settings', {
      settings: { baseUrl: fake.base, apiKey: 'sk-fake', model: 'fake-model', apiFormat: 'anthropic', backend: 'cli' },
    });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    const started = await ipcFromPage(page, 'session_start', {});
    assert.equal(started.ok, true, JSON.stringify(started));
    await page.goto(`${cliHost.url}#velmo-pane=${started.value}`);
    await page.reload();
    await page.waitForSelector('#velmo-test-pane .chat-textarea');
    // Every change of the pane between busy (a stop button) and idle, with the answers shown then.
    await page.evaluate(() => {
      const root = document.getElementById('velmo-test-pane');
      window.__busyLog = [];
      let last = null;
      const note = () => {
        const busy = root.querySelector('.btn-stop') !== null;
        if (busy === last) return;
        last = busy;
        const answers = [...root.querySelectorAll('.chat-msg-assistant .md')].map((e) => e.textContent.trim());
        window.__busyLog.push({ busy, answers, done: root.querySelector('.chat-done') !== null });
      };
      new MutationObserver(note).observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
      note();
    });
    await send(page, '第一条');
    await page.waitForSelector('#velmo-test-pane .btn-stop');
    assert.equal(await page.locator('#velmo-test-pane .btn-stop').getAttribute('title'), '让它停下。这个后端停下就会结束会话，要接着聊请点「重开」。');
    await send(page, '第二条');
    await waitText(page, '.chat-pending', '排队中…');
    await waitForPage(page, () => !document.querySelector('#velmo-test-pane .chat-pending'), null, { timeout: 60000 });
    await waitText(page, '.chat-msg-assistant', 'echo: 第二条', 60000);
    await waitForPage(page, () => !document.querySelector('#velmo-test-pane .btn-stop'), null, { timeout: 60000 });
    // Busy from the first message until the second one's answer: never idle in between.
    const log = await page.evaluate(() => window.__busyLog);
    assert.deepEqual(log.map((e) => e.busy), [false, true, false], JSON.stringify(log));
    assert.deepEqual(log[2].answers, ['echo: 第一条', 'echo: 第二条']);
    assert.equal(await page.locator('#velmo-test-pane .chat-resume').count(), 0);
    await shot(page, 'session-cli-dark');
  } finally {
    await cliBrowser.close();
    assert.equal(await cliHost.stop(), 0);
  }
});

test('the microphone states', async (t) => {
  const { page } = browser;
  await page.goto(host.url);
  if (await missing(page, 'asr_start')) return t.skip('asr_start is not there yet');
  await openPane();
  const mic = page.locator('#velmo-test-pane .chat-mic');
  assert.equal(await mic.getAttribute('aria-label'), '开始语音输入（本机识别，不联网）');
  await mic.click();
  // Recording, or the microphone's failure as the hint with the state left as it was.
  await waitForPage(page, () => document.querySelector('#velmo-test-pane .chat-mic.is-rec, #velmo-test-pane .chat-mic-hint'));
  if ((await page.locator('#velmo-test-pane .chat-mic.is-rec').count()) === 0) return;
  assert.equal(await mic.getAttribute('aria-label'), '结束录音并识别');
  await waitText(page, '.mic-secs', 's');
  await mic.click();
  await waitForPage(page, () => !document.querySelector('#velmo-test-pane .chat-mic.is-rec'));
});
