// Answers rendered as Markdown in a session pane: the GitHub extensions, raw HTML kept as text, the
// link and picture filters, code blocks, links opened by the system's opener, and the copy button.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, shot, startFakeModel, startHost, waitForPage } from './support.mjs';
import {
  openChat, pane, recordingOpener, send, settingsFor, startHostWithOpener,
} from './chat-support.mjs';

let host;
let browser;
let model;
let opener;

before(async () => {
  opener = recordingOpener();
  host = await startHostWithOpener(startHost, opener);
  browser = await launchBrowser(host);
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(host.url).origin });
  model = await startFakeModel();
});

after(async () => {
  await browser?.close();
  await model?.stop();
  if (host) assert.equal(await host.stop(), 0);
  opener?.remove();
});

const ANSWER = [
  '| 名字 | 数 |',
  '|---|---|',
  '| a | 1 |',
  '',
  '- [x] 做完了',
  '- [ ] 还没做',
  '',
  '~~旧的~~ 看 https://example.com/docs 和脚注[^n]。',
  '',
  '<b>x</b>',
  '',
  '[危险](javascript:alert(1)) [文档](https://example.com/guide)',
  '',
  '![小猫](https://img.example.com/cat.png)',
  '',
  '```cpp',
  'int main() { return 0; }',
  '```',
  '',
  '```foo',
  'plain foo',
  '```',
  '',
  '```nohighlight',
  'int x = 1;',
  '```',
  '',
  '```',
  'no language',
  '',
  '```',
  '',
  '[^n]: 脚注的内容',
].join('\n');

test('an answer in Markdown: extensions, filters, code blocks, links and copy', async () => {
  const { page, problems } = browser;
  const [key] = await openChat(page, host, settingsFor(model));
  await model.enqueue({ text: [ANSWER] });
  await send(page, key, '写点 Markdown');
  const md = `${pane(key)} .chat-msg-assistant .md`;
  await page.waitForSelector(`${md} table`, { timeout: 20000 });
  await waitForPage(page, (s) => document.querySelectorAll(`${s} .md-code`).length === 4, md);

  const facts = await page.$eval(md, (root) => ({
    cells: [...root.querySelectorAll('td')].map((td) => td.textContent),
    checked: [...root.querySelectorAll('li input[type=checkbox]')].map((i) => i.checked),
    del: root.querySelector('del')?.textContent,
    autolink: root.querySelector('a[href="https://example.com/docs"]')?.className,
    footnote: !!root.querySelector('.footnotes'),
    bold: root.querySelectorAll('b').length,
    literal: root.textContent.includes('<b>x</b>'),
    danger: root.querySelector('a.md-link:not([href^="http"]):not([href^="#"])')?.getAttribute('href'),
    imgs: root.querySelectorAll('img').length,
    catLink: root.querySelector('a[href="https://img.example.com/cat.png"]')?.textContent,
    langs: [...root.querySelectorAll('.md-code-lang')].map((e) => e.textContent),
    highlighted: [...root.querySelectorAll('.md-code-pre')].map((p) => p.querySelectorAll('[class^="hljs-"]').length > 0),
  }));
  assert.deepEqual(facts.cells, ['a', '1']);
  assert.deepEqual(facts.checked, [true, false]);
  assert.equal(facts.del, '旧的');
  assert.equal(facts.autolink, 'md-link');
  assert.equal(facts.footnote, true);
  assert.equal(facts.bold, 0);
  assert.equal(facts.literal, true);
  assert.equal(facts.danger, '');
  assert.equal(facts.imgs, 0);
  assert.equal(facts.catLink, '小猫');
  assert.deepEqual(facts.langs, ['cpp', 'foo', 'nohighlight', 'text']);
  assert.deepEqual(facts.highlighted, [true, false, false, false]);
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => window.__velmoTest.applyTheme(t), theme);
    await page.locator(`${md} .md-code`).first().scrollIntoViewIfNeeded();
    await shot(page, `markdown-answer-${theme}`);
  }
  await page.evaluate(() => window.__velmoTest.applyTheme('dark'));

  // A link click goes to the system's opener; the page stays where it is.
  const before = page.url();
  await page.click(`${md} a[href="https://example.com/guide"]`);
  await opener.waitOpened('https://example.com/guide');
  assert.equal(page.url(), before);

  // The copy button copies the block without its one closing line break.
  const lastCopy = page.locator(`${md} .md-code`).nth(3).locator('.md-code-copy');
  await lastCopy.click();
  await waitForPage(page, (s) => document.querySelectorAll(s)[3]?.textContent === '已复制', `${md} .md-code-copy`);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'no language\n');
  await waitForPage(page, (s) => document.querySelectorAll(s)[3]?.textContent === '复制', `${md} .md-code-copy`);
  assert.deepEqual(problems, []);
});
