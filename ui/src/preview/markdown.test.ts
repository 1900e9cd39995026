// The Markdown rendering as static HTML: what the model writes can format, but can neither inject
// markup nor load or run anything.
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, test } from 'vitest';
import { MarkdownView } from './MarkdownView';

const render = (text: string) => renderToStaticMarkup(createElement(MarkdownView, { text }));

describe('MarkdownView', () => {
  test('GitHub extensions: table, task list, strikethrough, autolink, footnote', () => {
    const html = render(
      '| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n- [ ] todo\n\n~~old~~ www.example.com\n\nnote[^1]\n\n[^1]: the foot\n',
    );
    expect(html).toContain('<table>');
    expect(html).toContain('<td>2</td>');
    expect(html).toMatch(/<input type="checkbox" disabled="" checked=""\/>/);
    expect(html).toContain('<del>old</del>');
    expect(html).toContain('href="http://www.example.com"');
    expect(html).toMatch(/class="footnotes"/);
  });

  test('raw HTML stays text', () => {
    const html = render('<b>x</b> and <img src=x onerror=alert(1)>');
    expect(html).toContain('&lt;b&gt;x&lt;/b&gt;');
    expect(html).not.toContain('<b>');
    expect(html).not.toContain('<img');
  });

  test.each([
    ['javascript:', '[x](javascript:alert(1))', 'href=""'],
    ['data:', '[x](data:text/html,hi)', 'href=""'],
    ['vbscript:', '[x](vbscript:msgbox)', 'href=""'],
    ['https kept', '[x](https://a.example/p?q=1)', 'href="https://a.example/p?q=1"'],
    ['mailto kept', '[x](mailto:a@b.example)', 'href="mailto:a@b.example"'],
    ['relative kept', '[x](docs/a.md)', 'href="docs/a.md"'],
  ])('link targets: %s', (_name, md, want) => {
    const html = render(md);
    expect(html).toContain(want);
    expect(html).toContain('class="md-link"');
  });

  test('links carry the open-in-browser tooltip', () => {
    expect(render('[x](https://a.example/)')).toContain('title="https://a.example/（点击用浏览器打开）"');
  });

  test('pictures load nothing from outside', () => {
    const remote = render('![a cat](https://img.example/cat.png)');
    expect(remote).not.toContain('<img');
    expect(remote).toMatch(/<a class="md-link" href="https:\/\/img.example\/cat.png"[^>]*>a cat<\/a>/);
    expect(render('![](http://img.example/x.png)')).toMatch(/>http:\/\/img.example\/x.png<\/a>/);
    const filtered = render('![secret](data:image/png;base64,AAAA)');
    expect(filtered).not.toContain('<img');
    expect(filtered).toContain('secret');
  });

  test('code: inline stays inline, blocks get a head, highlighting only by a registered name', () => {
    const html = render(
      'use `x` here\n\n```cpp\nint main() { return 0; }\n```\n\n```foo\nbar baz\n```\n\n```nohighlight\nint x;\n```\n\n```\nplain\n```\n',
    );
    expect(html).toContain('<code class="md-inline">x</code>');
    const blocks = html.split('<div class="md-code">').slice(1);
    expect(blocks).toHaveLength(4);
    const [cpp, foo, noHl, none] = blocks;
    expect(cpp).toContain('<span class="md-code-lang">cpp</span>');
    expect(cpp).toContain('hljs-keyword');
    expect(foo).toContain('<span class="md-code-lang">foo</span>');
    expect(foo).not.toContain('hljs-');
    expect(noHl).not.toContain('hljs-');
    expect(none).toContain('<span class="md-code-lang">text</span>');
    expect(none).not.toContain('hljs');
    // The library's own <pre> wrapper is gone: each block has exactly the one of CodeBlock.
    expect(html.match(/<pre/g)).toHaveLength(4);
    expect(html).not.toMatch(/<pre>/);
  });
});
