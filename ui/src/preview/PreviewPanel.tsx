// The side panel that shows one file: pages, pictures, PDF and media straight from the preview
// scheme, Markdown and text through preview_read_text, anything else handed to the system.
import { useEffect, useState } from 'react';
import { baseName, errorText, fileKind, previewOpen, previewReadText, previewUrl, type FileKind } from '../bridge';
import { formatBytes } from './formatBytes';
import { MarkdownView } from './MarkdownView';
import { useSidePanelEscape } from './useSidePanelEscape';
import './preview.css';

export interface PreviewPanelProps {
  path: string;
  reloadKey: number;
  onClose: () => void;
}

export const KIND_LABELS: Record<FileKind, string> = {
  html: '网页',
  svg: '矢量图（会动）',
  image: '图片',
  markdown: 'Markdown',
  text: '文本',
  pdf: 'PDF',
  video: '视频',
  audio: '音频',
  none: '其他',
};

type TextState =
  | { kind: 'loading' }
  | { kind: 'text'; text: string; truncated: boolean; bytes: number }
  | { kind: 'error'; message: string };

function Hint({ title, lines }: { title: string; lines: string[] }) {
  return (
    <div className="pv-hint">
      <div className="pv-hint-title">{title}</div>
      {lines.map((l) => <div key={l} className="pv-hint-line">{l}</div>)}
    </div>
  );
}

export function PreviewPanel({ path, reloadKey, onClose }: PreviewPanelProps) {
  const [localReload, setLocalReload] = useState(0);
  const [textState, setTextState] = useState<TextState>({ kind: 'loading' });
  const [mediaFailed, setMediaFailed] = useState(false);
  const [openError, setOpenError] = useState<string | null>(null);
  useSidePanelEscape(onClose);

  const kind = fileKind(path);
  const url = previewUrl(path);
  const name = baseName(path);
  const effective = reloadKey + localReload;
  const readsText = kind === 'markdown' || kind === 'text';

  useEffect(() => {
    setMediaFailed(false);
    if (!readsText) return;
    let current = true;
    setTextState({ kind: 'loading' });
    previewReadText(path).then(
      (r) => current && setTextState({ kind: 'text', text: r.text, truncated: r.truncated, bytes: r.bytes }),
      (e) => current && setTextState({ kind: 'error', message: errorText(e) }),
    );
    return () => {
      current = false;
    };
  }, [path, effective, readsText]);

  const openOutside = () => {
    setOpenError(null);
    previewOpen(path).catch((e) => setOpenError(errorText(e)));
  };

  const failed = () => setMediaFailed(true);
  let body;
  switch (kind) {
    case 'html':
      // The page runs its scripts but gets an opaque origin: it cannot read other previewed files,
      // submit forms or open windows.
      body = <iframe key={effective} className="pv-frame" src={url} title={name} sandbox="allow-scripts" />;
      break;
    case 'svg':
      // As a picture its animation plays and its scripts never run.
      body = <div className="pv-img-wrap pv-checker"><img key={effective} className="pv-img" src={url} alt={name} /></div>;
      break;
    case 'image':
      body = <div className="pv-img-wrap pv-checker"><img key={effective} className="pv-img" src={url} alt={name} /></div>;
      break;
    case 'pdf':
      body = mediaFailed
        ? <Hint title="这个 PDF 没显示出来" lines={['点上面「用别的程序打开」，系统会用装好的阅读器打开它。']} />
        : <iframe key={effective} className="pv-frame" src={url} title={name} sandbox="allow-same-origin" onError={failed} />;
      break;
    case 'video':
      body = mediaFailed
        ? <Hint title="这个视频放不出来" lines={['可能是文件太大、或者这台电脑没有对应的解码器。', '点上面「用别的程序打开」试试。']} />
        : <div className="pv-media"><video key={effective} className="pv-video" src={url} controls preload="metadata" onError={failed} /></div>;
      break;
    case 'audio':
      body = mediaFailed
        ? <Hint title="这段音频放不出来" lines={['点上面「用别的程序打开」试试。']} />
        : (
          <div className="pv-media pv-audio">
            <div className="pv-audio-name">{name}</div>
            <audio key={effective} src={url} controls preload="metadata" onError={failed} />
          </div>
        );
      break;
    case 'markdown':
    case 'text':
      if (textState.kind === 'loading') body = <div className="pv-loading">读取中…</div>;
      else if (textState.kind === 'error') body = <div className="pv-err">{textState.message}</div>;
      else if (kind === 'markdown') body = <div className="pv-md"><MarkdownView text={textState.text} /></div>;
      else body = <pre className="pv-pre">{textState.text}</pre>;
      break;
    default:
      body = <Hint title="这类文件还不能在这里预览" lines={['点上面「用别的程序打开」，系统会用装好的软件打开它。']} />;
  }

  return (
    <aside className="pv" aria-label="产物预览" data-kind={kind}>
      <div className="pv-head">
        <span className="pv-name" title={path}>{name || path}</span>
        <span className="pv-kind">{KIND_LABELS[kind]}</span>
        <span className="pv-head-gap" />
        <button type="button" className="pv-btn" title="重新读一遍这个文件（模型刚改完时用）"
          onClick={() => setLocalReload((n) => n + 1)}>重新加载</button>
        <button type="button" className="pv-btn" title="用系统默认程序打开（PDF、视频、Office 文档走这条）"
          onClick={openOutside}>用别的程序打开</button>
        <button type="button" className="pv-btn pv-x" title="关闭（Esc）" onClick={onClose}>✕</button>
      </div>
      <div className="pv-body">{body}</div>
      <div className="pv-foot">
        <span className="pv-path mono" title={path}>{path}</span>
        {readsText && textState.kind === 'text' && (
          <span className="pv-size">{formatBytes(textState.bytes)}{textState.truncated ? '（只显示前面一段）' : ''}</span>
        )}
        {openError && <span className="pv-open-err">{openError}</span>}
      </div>
    </aside>
  );
}
