// Voice input end to end: Chromium's fake microphone plays a WAV the test writes, the page records and
// resamples it, and the speech server started by asr_start answers. Waits for asr_start.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, shot, startFakeModel, startHost, waitForPage } from './support.mjs';
import { hasCommand, openChat, pane, settingsFor } from './chat-support.mjs';

let host;
let browser;
let model;
let dir;

// Mono 16-bit PCM: a 440 Hz tone of `seconds` at `rate`.
function toneWav(file, seconds, rate = 48000) {
  const n = Math.round(seconds * rate);
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 12000), 44 + i * 2);
  writeFileSync(file, buf);
}

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'velmo-voice-'));
  const wav = path.join(dir, 'speech.wav');
  toneWav(wav, 3);
  host = await startHost();
  browser = await launchBrowser(host, [
    '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${wav}`,
  ]);
  model = await startFakeModel();
});

after(async () => {
  await browser?.close();
  await model?.stop();
  if (host) assert.equal(await host.stop(), 0);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a recording is recognised and appended by the CJK rule; a short press is too short', async (t) => {
  const { page, problems } = browser;
  const [key] = await openChat(page, host, settingsFor(model));
  if (!(await hasCommand(page, 'asr_start'))) {
    t.skip('waits for the speech server: the host answers "Command asr_start not found"');
    return;
  }
  const box = `${pane(key)} .chat-input textarea`;
  const mic = `${pane(key)} .chat-mic`;
  await page.fill(box, '你好。');

  await page.click(mic);
  await page.waitForSelector(`${mic}.is-rec`);
  await waitForPage(page, (s) => Number.parseInt(document.querySelector(s)?.textContent ?? '0', 10) >= 1, `${pane(key)} .mic-secs`);
  await shot(page, 'voice-recording-dark');
  await page.click(mic);
  await waitForPage(page, (s) => document.querySelector(s)?.value.length > 3, box, { timeout: 60000 });
  const text = await page.inputValue(box);
  assert.ok(text.startsWith('你好。') && text[3] !== ' ', text);

  // Pressed twice at once: under a quarter second, nothing goes to the server.
  await page.click(mic);
  await page.waitForSelector(`${mic}.is-rec`);
  await page.click(mic);
  await page.waitForSelector(`${pane(key)} .chat-mic-hint:has-text("太短了，按住久一点再说一次")`);
  assert.deepEqual(problems, []);
});
