// Shared pieces of the browser tests: the test host on a free port with a fresh data root, Debian's
// chromium through playwright-core with a fresh profile, and screenshots kept in the build folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before } from 'node:test';

const uiDir = process.env.VELMO_UI_DIR;
const hostBin = process.env.VELMO_TESTHOST;
if (!uiDir || !hostBin) throw new Error('VELMO_UI_DIR and VELMO_TESTHOST must be set (ctest sets them)');
const { chromium } = createRequire(path.join(uiDir, 'package.json'))('playwright-core');

export const shotsDir = process.env.VELMO_BROWSER_SHOTS ?? path.join(tmpdir(), 'velmo-browser-shots');

// Starts velmo-testhost with its own data root; resolves once it printed its first line.
// Options: `bin` runs another copy of the host (one with files beside it); `prepare(dataDir, root)`
// runs before the start, to lay out state files; `args` are more arguments of the host.
export async function startHost({ bin = hostBin, prepare, args = [] } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), 'velmo-browser-'));
  const dataDir = path.join(root, 'data');
  const env = { ...process.env, VELMO_DATA_DIR: dataDir, HOME: path.join(root, 'home'),
    XDG_DATA_HOME: path.join(root, 'xdg-data'), XDG_STATE_HOME: path.join(root, 'xdg-state'),
    XDG_CONFIG_HOME: path.join(root, 'xdg-config'), XDG_CACHE_HOME: path.join(root, 'xdg-cache'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'), LOCALAPPDATA: path.join(root, 'localappdata'),
    APPDATA: path.join(root, 'appdata') };
  for (const d of ['home', 'xdg-data', 'xdg-state', 'xdg-config', 'xdg-cache', 'runtime', 'localappdata', 'appdata'])
    mkdirSync(path.join(root, d), { recursive: true, mode: 0o700 });
  delete env.KRX_DATA_DIR;
  if (prepare) await prepare(dataDir, root);
  const { child, url, port } = await startListening(bin, ['--port', '0', ...args], env, 'host');
  return {
    url,
    port,
    dataDir,
    root,
    async stop() {
      const ended = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
      child.kill('SIGTERM');
      const code = await ended;
      rmSync(root, { recursive: true, force: true });
      return code;
    },
  };
}

// Spawns a program whose first line is "listening on http://127.0.0.1:PORT/"; later lines go to
// stderr behind [tag].
async function startListening(bin, args, env, tag) {
  const child = spawn(bin, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`${bin} ended with ${code} before listening`)));
    lines.once('line', resolve);
  });
  const m = /^listening on (http:\/\/127\.0\.0\.1:(\d+)\/)$/.exec(first);
  if (!m) throw new Error(`unexpected first line: ${first}`);
  lines.on('line', (l) => process.stderr.write(`[${tag}] ${l}\n`));
  return { child, url: m[1], port: Number(m[2]) };
}

// One request to a loopback fake on a connection of its own, answered as {status, text}. A pooled
// connection (fetch's) may be one the fake is just closing after its keep-alive pause, and a request
// sent on it fails on a loaded machine.
function request(method, url, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request(url, {
      method,
      agent: false,
      headers: data === undefined ? {} : { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(data);
  });
}

// velmo-fake-model on a free port, scripted over HTTP (protocol in tests/fakes/fake_model/main.cpp).
// `base` is the address a user would configure.
export async function startFakeModel() {
  const bin = process.env.VELMO_FAKE_MODEL;
  if (!bin) throw new Error('VELMO_FAKE_MODEL must be set (ctest sets it)');
  const { child, url } = await startListening(bin, [], process.env, 'fake-model');
  const control = async (method, p, body) => {
    const r = await request(method, `${url}__fake/${p}`, body);
    if (r.status < 200 || r.status > 299) throw new Error(`fake model ${p}: HTTP ${r.status} ${r.text}`);
    return JSON.parse(r.text);
  };
  let running = true;
  return {
    base: url.replace(/\/$/, ''),
    enqueue: (...scripts) => control('POST', 'enqueue', scripts),
    setModels: (models, status = 200) => control('POST', 'models', { models, status }),
    requests: () => control('GET', 'requests'),
    // Only the conversation requests: the page also lists models now and then (the gateway check).
    modelCalls: async () => (await control('GET', 'requests'))
      .filter((r) => r.method === 'POST' && /\/(messages|chat\/completions)$/.test(r.path)),
    release: () => control('POST', 'release', {}),
    reset: () => control('POST', 'reset', {}),
    state: () => control('GET', 'state'),
    async stop() {
      if (!running) return 0;
      running = false;
      const ended = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
      child.kill('SIGTERM');
      return ended;
    },
  };
}

// velmo-fake-update offering `version` (usage in tests/fakes/update_server/main.cpp); `held` stops
// the package body halfway until release(). `base` is the feed's base address.
export async function startFakeUpdate(version, { held = false } = {}) {
  const bin = process.env.VELMO_FAKE_UPDATE;
  if (!bin) throw new Error('VELMO_FAKE_UPDATE must be set (ctest sets it)');
  const { child, url } = await startListening(bin, held ? [version, '--held'] : [version], process.env, 'fake-update');
  return {
    base: url.replace(/\/$/, ''),
    async release() {
      const r = await request('POST', `${url}__fake/release`);
      if (r.status < 200 || r.status > 299) throw new Error(`fake update release: HTTP ${r.status}`);
    },
    async stop() {
      const ended = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
      child.kill('SIGTERM');
      return ended;
    },
  };
}

// A headless chromium with a fresh profile; velmopreview.localhost resolves to the host. `extraArgs`
// adds switches (a fake microphone, for one).
export async function launchBrowser(host, extraArgs = []) {
  const profile = mkdtempSync(path.join(tmpdir(), 'velmo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 840 },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-sync', '--disable-background-networking',
      '--disable-component-update', '--no-first-run',
      `--host-resolver-rules=MAP velmopreview.localhost 127.0.0.1:${host.port}`,
      ...extraArgs,
    ],
  });
  // Every wait of the tests is for a condition; on a loaded machine a page may take long to get there.
  context.setDefaultTimeout(120000);
  context.setDefaultNavigationTimeout(120000);
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  return {
    context,
    page,
    problems,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function shot(page, name) {
  mkdirSync(shotsDir, { recursive: true });
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`) });
}

// One command through the host's /__ipc from the page's own origin, as the page's loopback
// transport sends it; resolves to the host's {ok, value | error} record.
export function ipcFromPage(page, cmd, args) {
  return page.evaluate(
    async ([c, a]) => {
      const r = await fetch('/__ipc', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd: c, args: a }) });
      return r.json();
    },
    [cmd, args],
  );
}

// Waits until `fn(arg)` is truthy in the page. Playwright's waitForFunction compiles its predicate from a string
// inside the page, which the page's CSP (no 'unsafe-eval') refuses on newer Chromium; page.evaluate goes through
// the debugger protocol and is not subject to it.
export async function waitForPage(page, fn, arg, { timeout = 60000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`waitForPage timed out: ${fn}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Waits until `fn()` (a test-side condition) is truthy.
export async function waitFor(fn, timeout = 60000) {
  const deadline = Date.now() + timeout;
  while (!fn()) {
    if (Date.now() > deadline) throw new Error(`waitFor timed out: ${fn}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// With the page's clock paused, its timers (React's reveal of a lazily loaded screen among them) run
// only through page.clock: moves it on in small steps until the selector shows.
export async function clockUntil(page, selector, timeout = 30000) {
  const deadline = Date.now() + timeout;
  while (!(await page.$(selector))) {
    if (Date.now() > deadline) throw new Error(`clockUntil timed out: ${selector}`);
    await page.clock.runFor(50);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A test file's peers: a test host on a fresh data root, a browser on it and a scripted model, started
// before the file's tests and stopped after them (the host must end cleanly). `assign` receives
// {host, browser, model} once they run.
export function withPeers(assign) {
  const peers = {};
  before(async () => {
    peers.host = await startHost();
    peers.browser = await launchBrowser(peers.host);
    peers.model = await startFakeModel();
    assign(peers);
  });
  after(async () => {
    await peers.browser?.close();
    await peers.model?.stop();
    if (peers.host) assert.equal(await peers.host.stop(), 0);
  });
}
