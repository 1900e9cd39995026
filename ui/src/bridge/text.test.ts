import { describe, expect, it } from 'vitest';
import { shortVersion, urlHost } from './text';

describe('shortVersion', () => {
  it.each([
    ['1.52.0', '1.52'],
    ['2.0.0', '2.0'],
    ['1.0.0', '1.0'],
    ['1.0', '1'],
    ['1.52.3', '1.52.3'],
    ['1.20', '1.20'],
    ['10', '10'],
    ['', ''],
  ])('%j → %j', (v, want) => {
    expect(shortVersion(v)).toBe(want);
  });

  it('gives an empty text for an absent value', () => {
    expect(shortVersion(undefined)).toBe('');
    expect(shortVersion(null)).toBe('');
  });
});

describe('urlHost', () => {
  it.each([
    ['https://ark.cn-beijing.volces.com/api/v3', 'ark.cn-beijing.volces.com'],
    ['http://127.0.0.1:8080/v1', '127.0.0.1:8080'],
    ['https://api.example.com:443/x', 'api.example.com'],
    ['not a url', 'not a url'],
    ['', ''],
    ['mailto:someone', 'mailto:someone'],
  ])('%j → %j', (text, host) => {
    expect(urlHost(text)).toBe(host);
  });
});
