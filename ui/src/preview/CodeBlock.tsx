import { useEffect, useRef, useState, type ReactNode } from 'react';
import { copyText } from './copyText';

// What the copy button copies: the block's text without its one closing line break.
export function copyableCode(code: string): string {
  return code.endsWith('\n') ? code.slice(0, -1) : code;
}

const COPIED_MS = 1200;

// A code block with its language and a copy button. children is the (highlighted) code; without
// children the plain code is shown.
export function CodeBlock({ language, code, className, children }: {
  language: string | null;
  code: string;
  className?: string;
  children?: ReactNode;
}) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async () => {
    if (!(await copyText(copyableCode(code)))) return;
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <div className="md-code">
      <div className="md-code-head">
        <span className="md-code-lang">{language ?? 'text'}</span>
        <button type="button" className="md-code-copy" onClick={() => void copy()}>{copied ? '已复制' : '复制'}</button>
      </div>
      <pre className="md-code-pre"><code className={className}>{children ?? code}</code></pre>
    </div>
  );
}
