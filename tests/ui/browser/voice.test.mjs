// Voice input end to end: Chromium's fake microphone plays a WAV the test writes, the page records and
// resamples it, and the speech server started by asr_start answers. Waits for asr_start.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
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
  // The host's resource folder holds the stand-in speech server (it answers "<rate> Hz <n> samples").
  const voice = path.join(dir, 'res', 'resources', 'voice');
  mkdirSync(path.join(voice, 'bin'), { recursive: true });
  mkdirSync(path.join(voice, 'asr'), { recursive: true });
  const program = 'sherpa-onnx-offline-websocket-server';
  copyFileSync(fileURLToPath(new URL(`../../fakes/speech_server/${program}`, import.meta.url)), path.join(voice, 'bin', program));
  chmodSync(path.join(voice, 'bin', program), 0o755);
  writeFileSync(path.join(voice, 'asr', 'model.int8.onnx'), 'model');
  writeFileSync(path.join(voice, 'asr', 'tokens.txt'), 'tokens');
  process.env.VELMO_RESOURCE_DIR = path.join(dir, 'res');
  host = await startHost();
  delete process.env.VELMO_RESOURCE_DIR;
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

test('the fake microphone records: a long press goes on to recognition, a short one is too short', async () => {
  const { page, problems } = browser;
  const [key] = await openChat(page, host, settingsFor(model));
  const mic = `${pane(key)} .chat-mic`;
  const hint = `${pane(key)} .chat-mic-hint`;
  await page.waitForSelector(mic);

  await page.click(mic);
  await page.waitForSelector(`${mic}.is-rec`);
  await waitForPage(page, (s) => Number.parseInt(document.querySelector(s)?.textContent ?? '0', 10) >= 1, `${pane(key)} .mic-secs`);
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => window.__velmoTest.applyTheme(t), theme);
    await shot(page, `voice-recording-${theme}`);
  }
  await page.evaluate(() => window.__velmoTest.applyTheme('dark'));
  await page.click(mic);
  // A second of sound is no empty recording: it goes on to the speech server (the host's stand-in),
  // whose answer lands in the box; a failure would show as the hint.
  const box = `${pane(key)} .chat-input textarea`;
  await waitForPage(page, ([b, h]) => /Hz \d+ samples/.test(document.querySelector(b)?.value ?? '') || !!document.querySelector(h),
    [box, hint], { timeout: 20000 });
  assert.equal(await page.$(hint), null, await page.$(hint) ? await page.textContent(hint) : '');
  assert.match(await page.inputValue(box), /^16000 Hz \d+ samples$/);

  // Pressed twice at once: shorter than one block of 4096 frames, nothing is sent. However long a
  // loaded machine takes between the two clicks, the processor hands over no block meanwhile.
  await page.evaluate(() => {
    const own = Object.getOwnPropertyDescriptor(ScriptProcessorNode.prototype, 'onaudioprocess');
    window.__blocksBack = () => Object.defineProperty(ScriptProcessorNode.prototype, 'onaudioprocess', own);
    Object.defineProperty(ScriptProcessorNode.prototype, 'onaudioprocess', { configurable: true, get: () => null, set() {} });
  });
  await page.click(mic);
  await page.waitForSelector(`${mic}.is-rec`);
  await page.click(mic);
  await waitForPage(page, (s) => document.querySelector(s)?.textContent === '太短了，按住久一点再说一次', hint);
  await page.evaluate(() => window.__blocksBack());
  assert.deepEqual(problems, []);
});

// Types `text` into the pane's box, then records a little over a second and ends the recording;
// answers the box's selector.
async function speakAfter(page, key, text) {
  const box = `${pane(key)} .chat-input textarea`;
  const mic = `${pane(key)} .chat-mic`;
  await page.fill(box, text);
  await page.click(mic);
  await page.waitForSelector(`${mic}.is-rec`);
  await waitForPage(page, (s) => Number.parseInt(document.querySelector(s)?.textContent ?? '0', 10) >= 1, `${pane(key)} .mic-secs`);
  await page.click(mic);
  return box;
}

// A speech server stand-in on 127.0.0.1: a WebSocket endpoint that takes one binary message per
// recording, keeps it, and answers {"text": answer}.
function standInSpeechServer(answer) {
  const frames = [];
  const sockets = new Set();
  const server = http.createServer((_, res) => res.end());
  server.on('upgrade', (req, socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    const accept = createHash('sha1').update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    let buf = Buffer.alloc(0);
    let message = [];  // the fragments of a message that is not complete yet
    socket.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      for (;;) {
        if (buf.length < 2) return;
        const head = buf[0];
        const op = head & 0x0f;
        let len = buf[1] & 0x7f;
        let at = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
        else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
        if (buf.length < at + 4 + len) return;
        const mask = buf.subarray(at, at + 4);
        const data = Buffer.from(buf.subarray(at + 4, at + 4 + len));
        for (let i = 0; i < data.length; i++) data[i] ^= mask[i % 4];
        buf = buf.subarray(at + 4 + len);
        if (op === 0x8) { socket.end(); return; }
        // A message may come in fragments: a binary frame, then continuations, the last marked FIN.
        if (op !== 0x2 && op !== 0x0) continue;
        if (op === 0x2) message = [];
        message.push(data);
        if (!(head & 0x80)) continue;
        frames.push(Buffer.concat(message));
        message = [];
        const text = Buffer.from(JSON.stringify({ text: answer }));
        socket.write(Buffer.concat([Buffer.from([0x81, text.length]), text]));
      }
    });
    socket.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    frames,
    close: () => new Promise((r) => {
      for (const s of sockets) s.destroy();
      server.close(r);
    }),
  })));
}

test('a recording reaches a speech server as one little-endian frame; the answer is appended', async () => {
  const { page, problems } = browser;
  const [key] = await openChat(page, host, settingsFor(model));
  const speech = await standInSpeechServer('  听到了 ');
  // asr_start answers the stand-in's port, as the back end does once its speech server runs.
  await page.route('**/__ipc', (route) => (route.request().postDataJSON()?.cmd === 'asr_start'
    ? route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: speech.port }) })
    : route.continue()));
  try {
    const box = await speakAfter(page, key, '你好。');
    await waitForPage(page, (s) => document.querySelector(s)?.value === '你好。听到了', box, { timeout: 20000 });
    assert.equal(speech.frames.length, 1);
    const frame = speech.frames[0];
    const n = (frame.length - 8) / 4;
    assert.equal(frame.readInt32LE(0), 16000);
    assert.equal(frame.readInt32LE(4), n * 4);
    assert.ok(n >= 4000, `${n} samples`);
    let peak = 0;
    for (let i = 0; i < n; i++) peak = Math.max(peak, Math.abs(frame.readFloatLE(8 + i * 4)));
    assert.ok(peak > 0.05 && peak <= 1.5, `peak ${peak}`);
  } finally {
    await page.unroute('**/__ipc');
    await speech.close();
  }
  assert.deepEqual(problems, []);
});

test('a recording is recognised by the speech server and appended by the CJK rule', async (t) => {
  const { page, problems } = browser;
  const [key] = await openChat(page, host, settingsFor(model));
  if (!(await hasCommand(page, 'asr_start'))) {
    t.skip('waits for the speech server: the host answers "Command asr_start not found"');
    return;
  }
  const box = await speakAfter(page, key, '你好。');
  await waitForPage(page, (s) => document.querySelector(s)?.value.length > 3, box, { timeout: 60000 });
  const text = await page.inputValue(box);
  assert.ok(text.startsWith('你好。') && text[3] !== ' ', text);
  assert.deepEqual(problems, []);
});
