// Image slots and command failures in chromium against the test host, driven through the page's own
// bridge module: a slot choice written through emoji_set shows at once in every place of the page that
// uses the slot, and after a reload; a failing command reaches the page with its Chinese text intact.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { ipcFromPage, launchBrowser, shot, startHost, waitForPage } from './support.mjs';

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
  await waitForPage(page, (s) => [...document.querySelectorAll(s)].every((i) => i.complete), sel);
  return page.$$eval(sel, (imgs) => imgs.map((i) => [i.getAttribute('src'), i.naturalWidth]));
}

// A 3×2 red PNG as a data URL.
const RED_PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEklEQVR4nGP4z8AARwzEcQAA/fIG+s5aPZkAAAAASUVORK5CYII=';

// Runs one operation of the page's own bridge module (the loopback transport to the host); answers
// {ok, value} or {ok: false, error} with the rejection exactly as the page receives it.
function viaBridge(page, op, ...args) {
  return page.evaluate(
    async ([o, a]) => {
      try {
        return { ok: true, value: (await window.__velmoTest[o](...a)) ?? null };
      } catch (e) {
        return { ok: false, error: e };
      }
    },
    [op, args],
  );
}

test('a built-in picture chosen for a slot shows at once wherever the slot is used, and after a reload', async () => {
  const { page, problems } = browser;
  await page.goto(host.url);
  const before = await slotPictures(page, 'screen_logo');
  assert.ok(before.length >= 1);
  for (const [src, width] of before) {
    assert.match(src, /^\/assets\/screen-logo-[\w-]+\.png$/);
    assert.equal(width, 62);
  }

  // Through the page's image-slot store: emoji_set, then every subscribed place draws again.
  assert.deepEqual(await viaBridge(page, 'chooseBuiltinImage', 'screen_logo', 'emo-check'), { ok: true, value: null });
  await waitForPage(page, () =>
    [...document.querySelectorAll('img[data-slot="screen_logo"]')].every((i) => /emo-check-/.test(i.src)));
  for (const [src, width] of await slotPictures(page, 'screen_logo')) {
    assert.match(src, /^\/assets\/emo-check-[\w-]+\.png$/);
    assert.equal(width, 85);
  }
  assert.deepEqual(await viaBridge(page, 'slotChoice', 'screen_logo'), { ok: true, value: { kind: 'builtin', name: 'emo-check' } });
  assert.deepEqual(await ipcFromPage(page, 'emoji_state', {}), { ok: true, value: { slots: { screen_logo: 'emo-check' }, images: {} } });

  // The choice is the back end's: a fresh page loads it through emoji_state.
  await page.reload();
  await waitForPage(page, () =>
    [...document.querySelectorAll('img[data-slot="screen_logo"]')].every((i) => /emo-check-/.test(i.src)));
  await shot(page, 'slot-builtin');
  assert.deepEqual(problems, []);
});

test('an uploaded picture shows as its data URL, and a reset brings the default back', async () => {
  const { page, problems } = browser;
  await page.goto(host.url);
  await slotPictures(page, 'screen_logo');
  assert.deepEqual(await viaBridge(page, 'uploadSlotImage', 'screen_logo', RED_PNG), { ok: true, value: null });
  await waitForPage(page, () =>
    [...document.querySelectorAll('img[data-slot="screen_logo"]')].every((i) => i.src.startsWith('data:')));
  for (const [src, width] of await slotPictures(page, 'screen_logo')) {
    assert.equal(src, RED_PNG);
    assert.equal(width, 3);
  }
  assert.deepEqual(await viaBridge(page, 'slotChoice', 'screen_logo'), { ok: true, value: { kind: 'custom' } });
  await page.reload();
  for (const [src] of await slotPictures(page, 'screen_logo')) assert.equal(src, RED_PNG);
  await shot(page, 'slot-custom');

  assert.deepEqual(await viaBridge(page, 'resetSlotImage', 'screen_logo'), { ok: true, value: null });
  await waitForPage(page, () =>
    [...document.querySelectorAll('img[data-slot="screen_logo"]')].every((i) => /screen-logo-/.test(i.src)));
  assert.deepEqual(await ipcFromPage(page, 'emoji_state', {}), { ok: true, value: { slots: {}, images: {} } });
  assert.deepEqual(problems, []);
});

test('a failing command reaches the page as its Chinese text and changes nothing', async () => {
  const { page, problems } = browser;
  await page.goto(host.url);
  await slotPictures(page, 'screen_logo');
  const version = await page.evaluate(() => window.__velmoTest.imageSlotStore.version);
  const cases = [
    ['chooseBuiltinImage', ['nowhere', 'emo-check'], '未知位置：nowhere'],
    ['chooseBuiltinImage', ['screen_logo', 'Emo Check'], '图名只能是 a-z 0-9 - _'],
    ['uploadSlotImage', ['screen_logo', 'data:image/gif;base64,R0lGOD'], '只收 png / jpeg，收到的是：image/gif'],
    ['uploadSlotImage', ['screen_logo', 'data:image/png;base64,/9j/4AAQ'], '文件内容跟声明的格式对不上'],
    ['invokeCommand', ['emoji_set', {}], 'invalid args `slot` for command `emoji_set`: command emoji_set missing required key slot'],
    ['invokeCommand', ['no_such_command'], 'Command no_such_command not found'],
  ];
  for (const [op, args, text] of cases)
    assert.deepEqual(await viaBridge(page, op, ...args), { ok: false, error: text }, `${op} ${JSON.stringify(args)}`);
  // A failed change leaves the store and the pictures as they were.
  assert.equal(await page.evaluate(() => window.__velmoTest.imageSlotStore.version), version);
  for (const [src] of await slotPictures(page, 'screen_logo')) assert.match(src, /^\/assets\/screen-logo-[\w-]+\.png$/);
  assert.deepEqual(problems, []);
});
