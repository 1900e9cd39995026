// Local files as the page shows them: preview URLs, kinds by extension and base names.

export const PREVIEW_HOST = 'velmopreview.localhost';

// The preview URL of a local path under a given page protocol ("velmo:", "http:"): the path split at
// every backslash and slash, each piece percent-encoded, joined with "/".
export function previewUrlFor(protocol: string, path: string): string {
  const pieces = path.split(/[\\/]/).map((p) => encodeURIComponent(p));
  return `${protocol}//${PREVIEW_HOST}/${pieces.join('/')}`;
}

// The preview URL under the page's own protocol.
export function previewUrl(path: string): string {
  const protocol = typeof location !== 'undefined' ? location.protocol : 'velmo:';
  return previewUrlFor(protocol, path);
}

export type FileKind = 'html' | 'svg' | 'image' | 'markdown' | 'pdf' | 'video' | 'audio' | 'text' | 'none';

const IMAGE = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico', 'avif']);
const VIDEO = new Set(['mp4', 'm4v', 'webm', 'mov', 'ogv']);
const AUDIO = new Set(['mp3', 'wav', 'ogg', 'oga', 'm4a', 'aac', 'flac']);
const TEXT = new Set([
  'txt', 'json', 'xml', 'yml', 'yaml', 'toml', 'ini', 'csv', 'log', 'css', 'js', 'mjs', 'ts', 'tsx', 'jsx',
  'py', 'rs', 'go', 'java', 'c', 'h', 'cpp', 'hpp', 'cs', 'rb', 'php', 'swift', 'kt', 'sql', 'sh', 'bat',
  'cmd', 'ps1', 'gitignore', 'env',
]);

// The kind of a file by its extension: the run of ASCII letters and digits after the last dot, when
// the trimmed path ends with one.
export function fileKind(path: string): FileKind {
  const m = /\.([A-Za-z0-9]+)$/.exec(path.trim());
  if (!m) return 'none';
  const ext = m[1].toLowerCase();
  if (ext === 'html' || ext === 'htm') return 'html';
  if (ext === 'svg') return 'svg';
  if (IMAGE.has(ext)) return 'image';
  if (ext === 'md' || ext === 'markdown') return 'markdown';
  if (ext === 'pdf') return 'pdf';
  if (VIDEO.has(ext)) return 'video';
  if (AUDIO.has(ext)) return 'audio';
  if (TEXT.has(ext)) return 'text';
  return 'none';
}

// The text after the last backslash or slash; the whole text when it has neither.
export function baseName(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i < 0 ? path : path.slice(i + 1);
}
