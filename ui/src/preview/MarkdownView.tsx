// The page's one Markdown rendering: GitHub extensions, raw HTML kept as text, link targets limited
// to the safe schemes, code blocks highlighted by name only (no guessing), and links that open in
// the system's browser instead of navigating the page.
import { memo, type ComponentProps, type MouseEvent, type ReactNode } from 'react';
import Markdown, { type Components, type ExtraProps } from 'react-markdown';
import rehypeHighlight from 'rehype-highlight';
import remarkGfm from 'remark-gfm';
import { CodeBlock } from './CodeBlock';
import { openLink } from './openLink';
import './markdown.css';

type HastNode = { type: string; value?: string; children?: HastNode[] };

// The plain text of a code element, as highlighted or not.
function nodeText(node: HastNode | undefined): string {
  if (!node) return '';
  if (node.type === 'text') return node.value ?? '';
  return (node.children ?? []).map(nodeText).join('');
}

// The language of a code element's class list: the text after "language-".
export function codeLanguage(className: string | undefined): string | null {
  const m = /(?:^|\s)language-([A-Za-z0-9_+#.-]+)/.exec(className ?? '');
  return m ? m[1] : null;
}

function MdLink({ href, children }: { href: string; children: ReactNode }) {
  const open = (e: MouseEvent) => {
    e.preventDefault();
    if (href) void openLink(href);
  };
  const swallow = (e: MouseEvent) => e.preventDefault();
  return (
    <a className="md-link" href={href} title={`${href}（点击用浏览器打开）`} onClick={open}
      onAuxClick={swallow} onMouseDown={(e) => { if (e.button === 1) e.preventDefault(); }}
      onContextMenu={swallow}>
      {children}
    </a>
  );
}

const components: Components = {
  pre: ({ children }) => <>{children}</>,
  code: ({ node, className, children }: ComponentProps<'code'> & ExtraProps) => {
    const text = nodeText(node as HastNode | undefined);
    const lang = codeLanguage(className);
    if (lang === null && !text.includes('\n')) return <code className="md-inline">{children}</code>;
    return <CodeBlock language={lang} code={text} className={className}>{children}</CodeBlock>;
  },
  a: ({ href, children }) => <MdLink href={href ?? ''}>{children}</MdLink>,
  // Nothing is loaded from outside: a web picture becomes a link to it, and a picture whose address
  // the scheme filter emptied shows its alternative text.
  img: ({ src, alt }) => {
    const target = typeof src === 'string' ? src : '';
    if (/^https?:/i.test(target)) return <MdLink href={target}>{alt || target}</MdLink>;
    if (!target) return <>{alt ?? ''}</>;
    return <img src={target} alt={alt ?? ''} />;
  },
};

const rehypePlugins: Parameters<typeof Markdown>[0]['rehypePlugins'] = [
  [rehypeHighlight, { detect: false, plainText: ['no-highlight', 'nohighlight'] }],
];
const remarkPlugins = [remarkGfm];

export const MarkdownView = memo(function MarkdownView({ text }: { text: string }) {
  return (
    <div className="md">
      <Markdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} components={components}>
        {text}
      </Markdown>
    </div>
  );
});
