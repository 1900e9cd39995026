// The preview panel opened from the cards of files the model wrote: frames and pictures by kind, the
// page frame sandboxed to scripts alone, and the ways to close it. Text kinds and the preview host's
// answers wait for the preview commands.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, shot, startFakeModel, startHost, waitForPage } from './support.mjs';
import {
  hasCommand, openChat, pane, recordingOpener, send, settingsFor, startHostWithOpener,
} from './chat-support.mjs';

let host;
let browser;
let model;
let opener;

before(async () => {
  opener = recordingOpener();
  host = await startHostWithOpener(startHost, opener);
  browser = await launchBrowser(host);
  model = await startFakeModel();
});

after(async () => {
  await browser?.close();
  await model?.stop();
  if (host) assert.equal(await host.stop(), 0);
  opener?.remove();
});

const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><script>parent.postMessage("svg-ran","*")</script><circle cx="20" cy="20" r="18" fill="orange"/></svg>';
const HTML = '<!doctype html><title>t</title><h1>预览页</h1><script>document.title = "ran"</script>';

test('the "看" of a write card: html framed with scripts only, svg and png as pictures; ✕ and Escape close', async () => {
  const { page, problems } = browser;
  const [key] = await openChat(page, host, settingsFor(model));
  await model.enqueue(
    { tool_calls: [
      { id: 'w1', name: 'write', input: { path: 'page.html', content: HTML } },
      { id: 'w2', name: 'write', input: { path: 'pic.svg', content: SVG } },
      { id: 'w3', name: 'write', input: { path: 'pic.png', content: 'not really a png' } },
    ] },
    { text: ['写好了。'] },
  );
  await send(page, key, '写三个文件');
  await page.waitForSelector(`${pane(key)} .chat-msg-assistant:has-text("写好了")`, { timeout: 30000 });

  const look = (name) => page.locator(`${pane(key)} .tc:has-text("${name}") button:has-text("看")`).first();
  const panel = `${pane(key)} aside.pv`;

  await look('page.html').click();
  await page.waitForSelector(`${panel} iframe.pv-frame`);
  assert.equal(await page.getAttribute(panel, 'aria-label'), '产物预览');
  assert.equal(await page.textContent(`${panel} .pv-kind`), '网页');
  assert.equal(await page.getAttribute(`${panel} iframe`, 'sandbox'), 'allow-scripts');
  assert.equal(await page.getAttribute(`${panel} iframe`, 'title'), 'page.html');
  assert.match(await page.getAttribute(`${panel} iframe`, 'src'), /^http:\/\/velmopreview\.localhost\/(.*\/)?page\.html$/);
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => window.__velmoTest.applyTheme(t), theme);
    await shot(page, `preview-html-${theme}`);
  }
  await page.evaluate(() => window.__velmoTest.applyTheme('dark'));
  await page.click(`${panel} button[title="关闭（Esc）"]`);
  await waitForPage(page, (s) => !document.querySelector(s), panel);

  for (const [name, label] of [['pic.svg', '矢量图（会动）'], ['pic.png', '图片']]) {
    await look(name).click();
    await page.waitForSelector(`${panel} img.pv-img`);
    assert.equal(await page.textContent(`${panel} .pv-kind`), label);
    assert.equal(await page.$(`${panel} iframe`), null);
    assert.equal(await page.getAttribute(`${panel} img`, 'alt'), name);
    await page.keyboard.press('Escape');
    await waitForPage(page, (s) => !document.querySelector(s), panel);
  }

  // A panel of a tab that is not shown ignores Escape; shown again, Escape closes it.
  await look('pic.png').click();
  await page.waitForSelector(panel);
  await page.click('.tab-new');
  await waitForPage(page, () => document.querySelectorAll('.chat-root .tabs .tab').length === 2);
  await page.keyboard.press('Escape');
  assert.notEqual(await page.$(panel), null);
  await page.click(`.tab[data-key="${key}"]`);
  await page.keyboard.press('Escape');
  await waitForPage(page, (s) => !document.querySelector(s), panel);
  assert.deepEqual(problems.filter((p) => !/velmopreview|Failed to load resource/.test(p)), []);
});

// A request to the preview host as the page's frames make it (the host name decides the handler).
function previewGet(port, urlPath, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: urlPath, headers: { Host: 'velmopreview.localhost', ...headers } },
      (res) => {
        const parts = [];
        res.on('data', (c) => parts.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts).toString() }));
      });
    req.on('error', reject);
    req.end();
  });
}

test('text kinds read through preview_read_text, the size foot, media ranges and "用别的程序打开"', async (t) => {
  const { page, problems } = browser;
  const [key] = await openChat(page, host, settingsFor(model));
  if (!(await hasCommand(page, 'preview_read_text', { path: '' }))) {
    t.skip('waits for the preview commands: the host answers "Command preview_read_text not found"');
    return;
  }
  await model.enqueue(
    { tool_calls: [
      { id: 'm1', name: 'write', input: { path: 'notes.md', content: '# 标题\n\n正文 **粗**\n' } },
      { id: 'm2', name: 'write', input: { path: 'big.txt', content: 'small\n' } },
      { id: 'm3', name: 'write', input: { path: 'clip.mp4', content: '0123456789abcdef' } },
    ] },
    { text: ['好了。'] },
  );
  await send(page, key, '写文件');
  await page.waitForSelector(`${pane(key)} .chat-msg-assistant:has-text("好了")`, { timeout: 30000 });
  const ws = path.join(host.dataDir, 'workspace');
  writeFileSync(path.join(ws, 'big.txt'), 'x'.repeat(3 * 1048576));
  const look = (name) => page.locator(`${pane(key)} .tc:has-text("${name}") button:has-text("看")`).first();
  const panel = `${pane(key)} aside.pv`;

  await look('notes.md').click();
  await page.waitForSelector(`${panel} .pv-md .md h1`);
  assert.equal(await page.textContent(`${panel} .pv-kind`), 'Markdown');
  assert.equal(await page.textContent(`${panel} .pv-md .md h1`), '标题');
  await page.keyboard.press('Escape');

  await look('big.txt').click();
  await page.waitForSelector(`${panel} .pv-size`);
  assert.equal(await page.textContent(`${panel} .pv-size`), '3.0 MB（只显示前面一段）');
  assert.equal((await page.textContent(`${panel} .pv-pre`)).length, 2097152);

  await page.click(`${panel} button:has-text("用别的程序打开")`);
  await opener.waitOpened(path.join(ws, 'big.txt'));
  assert.equal(await page.$(`${panel} .pv-open-err`), null);
  await page.keyboard.press('Escape');

  // The clip is no real video: the player gives up on it, so its address is taken from its request.
  const asked = page.waitForRequest((r) => r.url().includes('velmopreview.localhost') && r.url().endsWith('clip.mp4'));
  await look('clip.mp4').click();
  const src = (await asked).url();
  const ranged = await previewGet(host.port, new URL(src).pathname, { Range: 'bytes=2-5' });
  assert.equal(ranged.status, 206);
  assert.equal(ranged.headers['content-range'], 'bytes 2-5/16');
  assert.deepEqual(problems.filter((p) => !/velmopreview|Failed to load resource|media/i.test(p)), []);
});

test('the preview host: a picture\'s headers, a ranged audio answer, a refusal outside the roots', async () => {
  const ws = path.join(host.dataDir, 'workspace');
  mkdirSync(ws, { recursive: true });
  writeFileSync(path.join(ws, 'dot.png'), Buffer.from('89504e470d0a1a0a', 'hex'));
  writeFileSync(path.join(ws, 'tone.wav'), Buffer.alloc(100, 7));

  const pic = await previewGet(host.port, '/dot.png');
  assert.equal(pic.status, 200);
  assert.equal(pic.headers['content-type'], 'image/png');
  assert.equal(pic.headers['cache-control'], 'no-store');
  assert.equal(pic.headers['content-security-policy'], 'sandbox allow-scripts');
  assert.equal(pic.headers['x-content-type-options'], 'nosniff');

  const tone = await previewGet(host.port, '/tone.wav', { Range: 'bytes=90-' });
  assert.equal(tone.status, 206);
  assert.equal(tone.headers['content-type'], 'audio/wav');
  assert.equal(tone.headers['content-range'], 'bytes 90-99/100');
  assert.equal(tone.body.length, 10);

  const outside = await previewGet(host.port, `/${encodeURIComponent('/etc')}/passwd`);
  assert.equal(outside.status, 403);
  assert.equal(outside.headers['x-content-type-options'], 'nosniff');
  assert.match(outside.body, /^这个文件不在能预览的范围里。\n只能预览这些目录底下的东西：\n {2}· /);
});
