// File preview and the page's Markdown rendering, clipboard, link opener and size text.
export { PreviewPanel, KIND_LABELS, type PreviewPanelProps } from './PreviewPanel';
export { MarkdownView, codeLanguage } from './MarkdownView';
export { CodeBlock, copyableCode } from './CodeBlock';
export { copyText } from './copyText';
export { openLink } from './openLink';
export { formatBytes } from './formatBytes';
export { PaneHiddenContext, useSidePanelEscape } from './useSidePanelEscape';
