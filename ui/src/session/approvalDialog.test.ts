import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { ApprovalDialog } from './ApprovalDialog';

// The dialog as markup, reduced to the text the user reads (marks included) of its input box.
function shownInput(tool: string, input: unknown): { html: string; text: string } {
  const html = renderToStaticMarkup(
    createElement(ApprovalDialog, {
      request: { id: 'r1', key: 'k', tool, input, reason: '要确认', level: 'L2', level_label: '', tool_use_id: 'u1' },
      visible: true,
      onDone: () => {},
    }),
  );
  const box = /<pre class="tc-cmd tc-input">([\s\S]*?)<\/pre>/.exec(html);
  const text = (box?.[1] ?? '').replace(/<[^>]+>/g, '').replace(/&quot;/g, '"').replace(/&gt;/g, '>').replace(/&lt;/g, '<').replace(/&amp;/g, '&');
  return { html, text };
}

describe('the approval dialog shows the whole input', () => {
  const tail = 'END-OF-INPUT';
  it.each([
    ['an external tool with a long argument', 'mcp__files__write_file', { path: 'a.txt', content: 'x'.repeat(5000) + tail }],
    ['a file write, whose content the head line does not show', 'write', { path: 'b.md', content: '第一行\n' + '字'.repeat(800) + tail }],
    ['a tool of no known kind', 'todo', { items: Array.from({ length: 60 }, (_, i) => `item ${i}`), last: tail }],
  ])('%s', (_, tool, input) => {
    const { text } = shownInput(tool, input);
    expect(text).toBe(JSON.stringify(input, null, 2));
    expect(text.endsWith('}')).toBe(true);
    expect(text).toContain(tail);
  });

  it('hidden characters are marked; the layout\'s line breaks are not', () => {
    const { html, text } = shownInput('mcp__srv__run', { arg: 'safe\u200b\u202etxt.exe', n: 1 });
    expect(html).toContain('title="U+200B">ZWSP</span>');
    expect(html).toContain('title="U+202E">RLO</span>');
    expect(text).toBe('{\n  "arg": "safeZWSPRLOtxt.exe",\n  "n": 1\n}');
    expect(html).not.toContain('↵');
  });

  it('a command keeps its own box and is not shown twice', () => {
    const { html } = shownInput('bash', { command: 'ls -la' });
    expect(html).toContain('<pre class="tc-cmd">ls -la</pre>');
    expect(html).not.toContain('tc-input');
  });
});
