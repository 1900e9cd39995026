// A newer release as a person meets it, in chromium against the test host: the host's feed check
// finds it on the loopback update server, the banner offers it, "现在更新" downloads it with the
// progress showing, and the end is the signature refusal (the host checks packages against a key
// no signer holds, so it never installs anything), which the banner shows with a retry.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, statfsSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  ipcFromPage, launchBrowser, shot, startFakeModel, startFakeUpdate, startHost, waitForPage,
} from './support.mjs';

const OFFERED = '99.0.0';
let model;
let feed;
let host;
let browser;

before(async () => {
  model = await startFakeModel();
  feed = await startFakeUpdate(OFFERED, { held: true });
  host = await startHost({ args: ['--update-feed', feed.base] });
  browser = await launchBrowser(host);
});

after(async () => {
  await browser?.close();
  if (host) assert.equal(await host.stop(), 0);
  await feed?.stop();
  await model?.stop();
});

const text = (page, sel) => page.$eval(sel, (e) => e.innerText);
const bannerText = (page) => page.evaluate(() => document.querySelector('.upd-banner .upd-text')?.innerText ?? '');

test('the banner offers the newer release, shows the download and then the signature refusal', async (t) => {
  // The command insists on 20 GiB free where backups go (inside the host's data root) before it downloads.
  const fsInfo = statfsSync(host.root);
  if (fsInfo.bavail * fsInfo.bsize < 20 * 2 ** 30) {
    t.skip('less than 20 GiB free for the backup folder');
    return;
  }
  const { page, problems } = browser;
  await page.goto(host.url);
  await page.waitForSelector('.conn-card');
  const saved = await ipcFromPage(page, 'save_settings', { settings: { baseUrl: model.base, apiKey: 'sk-1', model: 'm' } });
  assert.equal(saved.ok, true);
  const flavor = await ipcFromPage(page, 'build_flavor', {});
  const current = flavor.value.version;
  await page.reload();
  await page.waitForSelector('.main-screen');

  // The check runs a few seconds after start; nothing on this machine blocks the offered version.
  await page.waitForSelector('.upd-banner[data-state="ask"]', { timeout: 20000 });
  assert.equal(await text(page, '.upd-text'), `有新版本 99.0（当前 ${current}） · 修了几个问题`);
  await shot(page, 'update-offered');

  // The server sends half of the package and waits: the banner counts what arrived.
  await page.click('.upd-go');
  await waitForPage(page, () => document.querySelector('.upd-banner .upd-text')?.innerText === '正在下载… 1.0 MB');
  assert.equal(await page.getAttribute('.upd-banner', 'data-state'), 'downloading');
  await shot(page, 'update-downloading');

  await feed.release();
  await page.waitForSelector('.upd-banner[data-state="error"]');
  assert.equal(
    await bannerText(page),
    '更新没成功：下载或签名校验失败：The signature was created with a different key than the one provided · 不影响你现在用',
  );
  assert.equal(await text(page, '.upd-go'), '重试');
  await shot(page, 'update-refused');

  // Nothing was stored and no runner was prepared.
  const sandbox = path.join(host.dataDir, 'update-sandbox');
  const downloads = path.join(sandbox, 'VelmoUpdate', OFFERED);
  assert.deepEqual(existsSync(downloads) ? readdirSync(downloads) : [], []);
  assert.equal(existsSync(path.join(sandbox, 'update-state', 'active.json')), false);
  assert.equal(existsSync(path.join(sandbox, 'update-runner')), false);

  // A retry downloads the whole package again and ends the same way; "以后再说" puts the banner away.
  await page.evaluate(() => {
    window.__updStates = [];
    new MutationObserver(() => {
      window.__updStates.push(document.querySelector('.upd-banner')?.getAttribute('data-state'));
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-state'] });
  });
  await page.click('.upd-go');
  await waitForPage(page, () => {
    const seen = window.__updStates;
    const at = seen.indexOf('downloading');
    return at >= 0 && seen.indexOf('error', at) > at;
  });
  assert.match(await bannerText(page), /^更新没成功：下载或签名校验失败：The signature was created with a different key/);
  await page.click('.upd-later');
  assert.equal(await page.$('.upd-banner'), null);
  assert.deepEqual(problems, []);
});
