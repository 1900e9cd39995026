// Image slots and command failures in chromium against the test host: a slot choice written through
// emoji_set shows in every place of the page that uses the slot, after a reload too; a failing
// command reaches the page with its Chinese text intact.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { ipcFromPage, launchBrowser, shot, startHost } from './support.mjs';

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await launchBrowser(host);
});

after(async () => {
  await browser?.close();
  if (host) assert.equal(await host.stop(), 0);
});

// Every element that shows the slot, once the pictures have loaded: [src, natural width].
async function slotPictures(page, slot) {
  const sel = `img[data-slot="${slot}"]`;
  await page.waitForSelector(sel);
  await page.waitForFunction((s) => [...document.querySelectorAll(s)].every((i) => i.complete), sel);
  return page.$$eval(sel, (imgs) => imgs.map((i) => [i.getAttribute('src'), i.naturalWidth]));
}

// A 3×2 red PNG as a data URL.
const RED_PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEklEQVR4nGP4z8AARwzEcQAA/fIG+s5aPZkAAAAASUVORK5CYII=';

test('a built-in picture chosen for a slot shows wherever the slot is used', async () => {
  const { page, problems } = browser;
  await page.goto(host.url);
  const before = await slotPictures(page, 'boot');
  assert.ok(before.length >= 1);
  for (const [src, width] of before) {
    assert.match(src, /^\/assets\/boot-logo-[\w-]+\.png$/);
    assert.equal(width, 350);
  }

  const set = await ipcFromPage(page, 'emoji_set', { slot: 'boot', builtin: 'emo-check', data: null });
  assert.equal(set.ok, true, JSON.stringify(set));
  assert.deepEqual(set.value, { slots: { boot: 'emo-check' }, images: {} });

  await page.reload();
  await page.waitForFunction(() =>
    [...document.querySelectorAll('img[data-slot="boot"]')].every((i) => /emo-check-/.test(i.src)));
  for (const [src, width] of await slotPictures(page, 'boot')) {
    assert.match(src, /^\/assets\/emo-check-[\w-]+\.png$/);
    assert.equal(width, 85);
  }
  await shot(page, 'slot-builtin');
  assert.deepEqual(problems, []);
});

test('an uploaded picture shows as its data URL, and a reset brings the default back', async () => {
  const { page, problems } = browser;
  await page.goto(host.url);
  const set = await ipcFromPage(page, 'emoji_set', { slot: 'boot', builtin: null, data: RED_PNG });
  assert.equal(set.ok, true, JSON.stringify(set));
  assert.equal(set.value.slots.boot, 'custom:image/png');

  await page.reload();
  await page.waitForFunction(() =>
    [...document.querySelectorAll('img[data-slot="boot"]')].every((i) => i.src.startsWith('data:')));
  for (const [src, width] of await slotPictures(page, 'boot')) {
    assert.equal(src, RED_PNG);
    assert.equal(width, 3);
  }
  await shot(page, 'slot-custom');

  const reset = await ipcFromPage(page, 'emoji_set', { slot: 'boot' });
  assert.deepEqual(reset, { ok: true, value: { slots: {}, images: {} } });
  await page.reload();
  for (const [src] of await slotPictures(page, 'boot')) assert.match(src, /^\/assets\/boot-logo-[\w-]+\.png$/);
  assert.deepEqual(problems, []);
});

test('a failing command reaches the page with its Chinese text', async () => {
  const { page } = browser;
  await page.goto(host.url);
  const cases = [
    [{ slot: 'nowhere', builtin: 'emo-check' }, '未知位置：nowhere'],
    [{ slot: 'boot', data: 'data:image/gif;base64,R0lGOD' }, '只收 png / jpeg，收到的是：image/gif'],
    [{}, 'invalid args `slot` for command `emoji_set`: command emoji_set missing required key slot'],
  ];
  for (const [args, text] of cases) assert.deepEqual(await ipcFromPage(page, 'emoji_set', args), { ok: false, error: text });
  assert.deepEqual(await ipcFromPage(page, 'no_such_command', {}), { ok: false, error: 'Command no_such_command not found' });
});
