// The session pane under a long conversation, in Debian's chromium (playwright-core):
//   node bench/ui/session_pane_bench.mjs [built page folder, default build/ui-dist-testhost]
// The page as built for the test host (the only build with the lone pane) is served from 127.0.0.1
// with a bench-injected window.__velmo that answers the start-up commands and hands the bench the
// pane's event listeners. The pane is fed 2,000 messages (1,000 prompts, 1,000 Markdown answers of
// about 600 characters with lists and, in every fifth, a 20-line code block; a tool card after every
// fourth answer), then 300 streamed deltas of 8
// characters. Printed: the time to apply and lay out the 2,000 messages; p50 and p95 from one delta
// to its text standing in the live bubble with layout done; the p95 frame interval while scrolling
// the body from its end to its top; and the delta time at 2,000 messages over the same at 20.
// Goal: p95 <= 16 ms per delta at 2,000 messages, scroll frames within 60 fps.
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const dist = path.resolve(process.argv[2] ?? path.join(repo, 'build/ui-dist-testhost'));
if (!existsSync(path.join(dist, 'index.html'))) {
  console.error(`no built page in ${dist} (build first, or name the folder)`);
  process.exit(2);
}
const { chromium } = createRequire(path.join(repo, 'ui/package.json'))('playwright-core');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.wav': 'audio/wav', '.svg': 'image/svg+xml' };

function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    let file = path.join(dist, decodeURIComponent(url.pathname));
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = path.join(dist, 'index.html');
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
    createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The host object the window would inject: commands answer at once, events come from the bench.
function injectHost() {
  const listeners = new Map();
  const answers = {
    load_settings: null,
    emoji_state: null,
    build_flavor: { name: 'bench', version: '0.0.0' },
    mood_check: { daysAway: 0 },
    agent_status: { key: 'bench', log_path: '/tmp/session-bench.jsonl', uptime_ms: 0 },
    checkpoint_list: [],
    agent_send: null,
  };
  window.__velmo = {
    testPane: true,
    async invoke(cmd) {
      return Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : null;
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
  };
  window.__emit = (event, payload) => {
    for (const cb of listeners.get(event) ?? []) cb(payload);
  };
}

// The conversation's records, built in the page so that they need not cross the debugger protocol.
function buildRecords(count) {
  const records = [];
  let seq = 1;
  const rec = (kind, raw) => records.push({ key: 'bench', seq: seq++, kind, sub: '', t_ms: seq * 10, ts: Date.now(), raw });
  const lorem = '这一段是模型的回答，写了它做了什么、为什么这么做，以及下一步打算怎样继续推进。';
  for (let i = 0; i < count / 2; i++) {
    rec('prompt', { text: `第 ${i + 1} 个问题：帮我看看这个文件夹里的东西，整理一下再告诉我结果。` });
    let text = `## 第 ${i + 1} 步\n\n${lorem}${lorem}\n\n- 先读了 \`src/file_${i}.ts\`，找到了要改的地方\n- 再把重复的行删掉，一共 ${i % 17} 行\n- 最后检查了一遍结果\n\n1. 保存好了\n2. 列了清单\n\n${lorem}${lorem}${lorem}`;
    if (i % 5 === 0) {
      const code = Array.from({ length: 20 }, (_, j) => `  const value${j} = compute(${j}, "${i}"); // line ${j}`).join('\n');
      text += `\n\n\`\`\`ts\nfunction step${i}() {\n${code}\n}\n\`\`\``;
    }
    rec('assistant', { message: { role: 'assistant', content: [{ type: 'text', text }] } });
    if (i % 4 === 3) {
      const id = `tu${i}`;
      rec('assistant', { message: { role: 'assistant', content: [{ type: 'tool_use', id, name: 'bash', input: { command: `ls -la dir_${i}` } }] } });
      rec('user', { message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: id, content: 'a.txt\nb.txt\nc.txt' }] } });
    }
  }
  return records;
}

const q = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};

async function run(page, base, messages) {
  await page.goto(`${base}#velmo-pane=bench`);
  await page.reload();
  await page.waitForSelector('.chat-wrap[data-skey="bench"] .chat-textarea');
  const applyMs = await page.evaluate(async (n) => {
    const records = window.__buildRecords(n);
    const expected = records.filter((r) => r.kind === 'prompt' || (r.kind === 'assistant' && r.raw.message.content.length)).length;
    // Done when the newest bubble stands at the end of the body (the list is windowed: the others
    // are drawn as they scroll into view).
    const last = () => document.querySelector(`.chat-body [data-index="${expected - 1}"] .chat-msg-wrap`);
    const t0 = performance.now();
    for (const r of records) window.__emit('session-event', r);
    await new Promise((resolve) => {
      const tick = () => (last() ? resolve() : requestAnimationFrame(tick));
      tick();
    });
    document.querySelector('.chat-body').scrollHeight;
    return performance.now() - t0;
  }, messages);

  // A turn runs while the answer streams in, as it would.
  await page.locator('.chat-textarea').fill('继续写');
  await page.locator('.chat-textarea').press('Enter');
  await page.waitForSelector('.chat-working');

  const deltas = await page.evaluate(async () => {
    const times = [];
    const body = document.querySelector('.chat-body');
    let expected = '';
    for (let i = 0; i < 300; i++) {
      const piece = `w${String(i).padStart(3, '0')}abc `.slice(0, 8);
      expected += piece;
      const want = expected.replace(/\s/g, '');
      const t0 = performance.now();
      window.__emit('session-delta', { key: 'bench', kind: 'text', text: piece });
      await new Promise((resolve) => {
        const check = () => {
          // The live bubble stands at the end of the body: look there, not through the whole page.
          let live = null;
          for (let el = body.lastElementChild; el && !live; el = el.previousElementSibling) live = el.querySelector('.chat-live-md');
          if (live && live.textContent.replace(/\s/g, '') === want) {
            live.getBoundingClientRect();
            resolve();
            return true;
          }
          return false;
        };
        if (check()) return;
        const obs = new MutationObserver(() => check() && obs.disconnect());
        obs.observe(body, { subtree: true, childList: true, characterData: true });
      });
      times.push(performance.now() - t0);
      // The next piece arrives after the frame, as pieces of a stream do.
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    }
    return times;
  });

  const frames = await page.evaluate(async () => {
    const body = document.querySelector('.chat-body');
    body.scrollTop = body.scrollHeight;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    // A fast fling: at least 160 px a frame, and at most 1,200 frames for the whole way up.
    const step = Math.max(160, body.scrollHeight / 1200);
    const intervals = [];
    let last = null;
    await new Promise((resolve) => {
      const frame = (t) => {
        if (last !== null) intervals.push(t - last);
        last = t;
        if (body.scrollTop <= 0) return resolve();
        body.scrollTop = Math.max(0, body.scrollTop - step);
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    return intervals;
  });
  return { applyMs, deltas, frames };
}

const server = await serve();
const base = `http://127.0.0.1:${server.address().port}/`;
const profile = mkdtempSync(path.join(tmpdir(), 'velmo-bench-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1280, height: 840 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-sync', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});
await context.addInitScript(injectHost);
await context.addInitScript({ content: `window.__buildRecords = ${buildRecords.toString()};` });
const page = context.pages()[0] ?? (await context.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(e.message));
try {
  const big = await run(page, base, 2000);
  const small = await run(page, base, 20);
  const f = (x) => x.toFixed(1);
  console.log(`apply and lay out 2000 messages: ${f(big.applyMs)} ms`);
  console.log(`delta to text in the live bubble at 2000 messages: p50 ${f(q(big.deltas, 0.5))} ms, p95 ${f(q(big.deltas, 0.95))} ms (goal p95 <= 16 ms)`);
  console.log(`delta at 20 messages: p50 ${f(q(small.deltas, 0.5))} ms, p95 ${f(q(small.deltas, 0.95))} ms`);
  console.log(`ratio 2000 / 20: p50 ${(q(big.deltas, 0.5) / q(small.deltas, 0.5)).toFixed(2)}, p95 ${(q(big.deltas, 0.95) / q(small.deltas, 0.95)).toFixed(2)}`);
  console.log(`scroll end to top at 2000 messages: ${big.frames.length} frames, p95 interval ${f(q(big.frames, 0.95))} ms (60 fps: <= 16.7 ms)`);
  if (errors.length) console.log(`page errors: ${errors.join('; ')}`);
} finally {
  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
