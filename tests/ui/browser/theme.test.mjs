// The page in chromium: document identity, both palettes' colour tokens as the browser computes
// them, the stored light theme in place before the first paint after a reload, and the
// content-security policy the page is served under.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, test } from 'node:test';
import { launchBrowser, shot, startHost } from './support.mjs';
import { TOKENS } from './tokens.mjs';

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await launchBrowser(host);
});

after(async () => {
  await browser?.close();
  if (host) assert.equal(await host.stop(), 0, 'the host ends with 0 on SIGTERM');
});

// Every token as a computed colour, next to the expected literal computed the same way.
function computedTokens(page) {
  return page.evaluate((tokens) => {
    const probe = document.createElement('div');
    document.body.appendChild(probe);
    const colour = (value) => {
      probe.style.color = '';
      probe.style.color = value;
      return getComputedStyle(probe).color;
    };
    const out = tokens.map(([name, dark, light]) => {
      const declared = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
      return { name, declared: declared ? colour(declared) : '(missing)', dark: colour(dark), light: colour(light) };
    });
    probe.remove();
    return out;
  }, TOKENS);
}

test('the page loads with its title and language', async () => {
  const { page, problems } = browser;
  await page.goto(host.url);
  await page.waitForSelector('#root > *');
  assert.equal(await page.title(), 'Velmo Diza');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  await shot(page, 'page-dark');
  assert.deepEqual(problems, []);
});

test('the dark palette is the default and the light one replaces it', async () => {
  const { page } = browser;
  await page.goto(host.url);
  await page.waitForSelector('#root > *');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), null);
  for (const t of await computedTokens(page)) assert.equal(t.declared, t.dark, `dark ${t.name}`);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(22, 22, 26)');
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'dark');

  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  for (const t of await computedTokens(page)) assert.equal(t.declared, t.light, `light ${t.name}`);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(247, 246, 244)');
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'light');
  await shot(page, 'page-light');
});

test('a stored light theme is in place before the first paint after a reload', async () => {
  const { page } = browser;
  await page.goto(host.url);
  await page.evaluate(() => localStorage.setItem('velmo-theme', 'light'));
  // Notes when the root's theme attribute appears: whether the body was parsed yet and whether
  // anything had been painted.
  await page.addInitScript(() => {
    window.__themeSeen = null;
    new MutationObserver(() => {
      if (window.__themeSeen) return;
      window.__themeSeen = {
        theme: document.documentElement.getAttribute('data-theme'),
        bodyParsed: document.body !== null,
        paints: performance.getEntriesByType('paint').length,
      };
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-theme'] });
  });
  await page.reload();
  await page.waitForSelector('#root > *');
  assert.deepEqual(await page.evaluate(() => window.__themeSeen), { theme: 'light', bodyParsed: false, paints: 0 });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(247, 246, 244)');
  await shot(page, 'page-light-after-reload');

  // Anything but exactly "light" keeps the dark default.
  await page.evaluate(() => localStorage.setItem('velmo-theme', 'Light'));
  await page.reload();
  await page.waitForSelector('#root > *');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), null);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(22, 22, 26)');
});

test('emoji draw as coloured pictures, not as empty boxes', async () => {
  const { page } = browser;
  await page.goto(host.url);
  await page.waitForSelector('#root > *');
  // Each drawn in black in the page's own font: a missing glyph (a box) or a plain outline stays
  // black and grey, a colour emoji font gives coloured pixels.
  const coloured = await page.evaluate(() => ['✅', '❌', '⚠️'].map((glyph) => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 64;
    const g = canvas.getContext('2d');
    g.font = `48px ${getComputedStyle(document.body).fontFamily}`;
    g.textBaseline = 'top';
    g.fillStyle = '#000';
    g.fillText(glyph, 4, 4);
    const d = g.getImageData(0, 0, 64, 64).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] > 128 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) n++;
    }
    return [glyph, n > 50];
  }));
  assert.deepEqual(coloured, [['✅', true], ['❌', true], ['⚠️', true]]);
  // And as the page shows them.
  await page.evaluate(() => {
    const line = document.createElement('div');
    line.id = 'emoji-line';
    line.style.cssText = 'position:fixed;left:16px;top:16px;font-size:28px;z-index:99';
    line.textContent = '✅ 连接成功 ❌ 失败 ⚠️ 注意';
    document.body.appendChild(line);
  });
  await shot(page, 'emoji-dark');
  await page.evaluate(() => document.getElementById('emoji-line').remove());
});

test('the page is served under the strict content-security policy, and the policy holds', async () => {
  const { page } = browser;
  const response = await page.goto(host.url);
  await page.waitForSelector('#root > *');
  const html = await response.text();
  const inline = /<script>([\s\S]*?)<\/script>/.exec(html);
  assert.ok(inline, 'the page has its inline theme script');
  const hash = createHash('sha256').update(inline[1], 'utf8').digest('base64');
  const preview = 'http://velmopreview.localhost';
  assert.equal(
    response.headers()['content-security-policy'],
    `default-src 'self'; script-src 'self' 'sha256-${hash}'; style-src 'self' 'unsafe-inline'; ` +
      `img-src 'self' data: blob: ${preview}; media-src 'self' blob: ${preview}; frame-src ${preview}; ` +
      `connect-src 'self' ws://127.0.0.1:* http://127.0.0.1:*; object-src 'none'; base-uri 'none'`,
  );
  // Any other inline script is refused; the page's own calls to its origin go through.
  const refused = await page.evaluate(
    () =>
      new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), { once: true });
        const s = document.createElement('script');
        s.textContent = 'window.__injected = true;';
        document.body.appendChild(s);
        setTimeout(() => resolve(window.__injected ? 'ran' : 'no report'), 2000);
      }),
  );
  assert.equal(refused, 'script-src-elem');
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await page.evaluate(async () => (await window.__velmoTest.buildFlavor()).name.length > 0), true);
});
