import { describe, expect, it } from 'vitest';
import { baseName, fileKind, previewUrlFor } from './files';

describe('fileKind', () => {
  it.each([
    ['index.html', 'html'],
    ['page.HTM', 'html'],
    ['logo.svg', 'svg'],
    ['a.PNG', 'image'],
    ['photo.avif', 'image'],
    ['  README.MD  ', 'markdown'],
    ['notes.markdown', 'markdown'],
    ['paper.pdf', 'pdf'],
    ['clip.mov', 'video'],
    ['clip.ogv', 'video'],
    ['song.oga', 'audio'],
    ['song.flac', 'audio'],
    ['main.rs', 'text'],
    ['.gitignore', 'text'],
    ['.env', 'text'],
    ['C:\\work\\run.ps1', 'text'],
    ['archive.tar.gz', 'none'],
    ['Makefile', 'none'],
    ['a.b/c', 'none'],
    ['a.b\\c', 'none'],
    ['trailing.', 'none'],
    ['weird.m-d', 'none'],
    ['', 'none'],
  ])('%j is %s', (path, kind) => {
    expect(fileKind(path)).toBe(kind);
  });

  it('trims Unicode white space, the ideographic space included', () => {
    expect(fileKind('\u3000说明.md\u3000')).toBe('markdown');
  });
});

describe('baseName', () => {
  it.each([
    ['C:\\项目\\a b.html', 'a b.html'],
    ['/home/u/x.txt', 'x.txt'],
    ['mixed/dir\\file', 'file'],
    ['mixed\\dir/file', 'file'],
    ['plain', 'plain'],
    ['ends/', ''],
  ])('%j → %j', (path, name) => {
    expect(baseName(path)).toBe(name);
  });
});

describe('previewUrlFor', () => {
  it('splits at backslashes and encodes each piece', () => {
    expect(previewUrlFor('velmo:', 'C:\\项目\\a b.html')).toBe(
      'velmo://velmopreview.localhost/C%3A/%E9%A1%B9%E7%9B%AE/a%20b.html',
    );
  });

  it('encodes number signs, question marks and per-cent signs inside pieces', () => {
    expect(previewUrlFor('http:', 'dir/a#1?b%c.txt')).toBe('http://velmopreview.localhost/dir/a%231%3Fb%25c.txt');
  });

  it('keeps the empty leading piece of an absolute POSIX path', () => {
    expect(previewUrlFor('velmo:', '/home/u/a.md')).toBe('velmo://velmopreview.localhost//home/u/a.md');
  });
});
