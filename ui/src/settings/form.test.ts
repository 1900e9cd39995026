import { describe, expect, it } from 'vitest';
import { collectSettings, parseContextWindow, parsePrice, startValues } from './form';
import { defaultRelay, mcpTestLines, remotePage } from './panels';

describe('parsePrice', () => {
  it.each([
    ['', null],
    ['   ', null],
    ['0', 0],
    [' 3.5 ', 3.5],
    ['-1', null],
    ['abc', null],
    ['1e400', null],
    ['Infinity', null],
  ])('%j', (text, want) => {
    expect(parsePrice(text)).toBe(want);
  });
});

describe('parseContextWindow', () => {
  it.each([
    ['', null],
    ['131072.6', 131073],
    ['2000000', 2000000],
    ['2000001', null],
    ['0', null],
    ['-5', null],
    ['12k', null],
    ['1e400', null],
  ])('%j', (text, want) => {
    expect(parseContextWindow(text)).toBe(want);
  });
});

describe('start values', () => {
  it('without settings every field is empty and the choices are their defaults', () => {
    expect(startValues(null)).toEqual({
      baseUrl: '', apiKey: '', model: '', backend: 'native', priceIn: '', priceOut: '', contextWindow: '',
      permissionMode: 'full', extraRoots: '', apiFormat: 'anthropic', theme: 'dark',
    });
  });
  it.each([
    [{ autoApprove: false }, 'standard'],
    [{ autoApprove: true }, 'full'],
    [{}, 'full'],
    [{ autoApprove: false, permissionMode: 'cautious' }, 'cautious'],
  ])('permission mode from %j', (extra, mode) => {
    expect(startValues({ baseUrl: 'u', apiKey: 'k', model: 'm', ...extra }).permissionMode).toBe(mode);
  });
});

describe('collectSettings', () => {
  it('trims the texts, parses the numbers and keeps the folder lines', () => {
    const f = {
      ...startValues({ baseUrl: 'u', apiKey: 'k', model: 'm', provider: 'kimi', backend: 'cli' }),
      baseUrl: ' http://x/ ', apiKey: ' sk ', model: ' m1 ', priceIn: '-1', priceOut: '0', contextWindow: '131072.6',
      extraRoots: '  /a  \r\n\r\n/b\n   \n',
    };
    expect(collectSettings(f, { baseUrl: 'u', apiKey: 'k', model: 'm', provider: 'kimi' })).toEqual({
      baseUrl: 'http://x/', apiKey: 'sk', model: 'm1', backend: 'cli', provider: 'kimi', priceInPerMtok: null,
      priceOutPerMtok: 0, contextWindow: 131073, extraRoots: ['/a', '/b'], permissionMode: 'full',
      apiFormat: 'anthropic', theme: 'dark',
    });
  });
});

describe('panel texts', () => {
  it('mcp_test lines', () => {
    expect(mcpTestLines({ results: [], problems: [] })).toBe('还没有配任何 MCP 服务（点「打开配置」加一个）');
    expect(
      mcpTestLines({
        results: [{ name: 'fs', ok: true, tools: 3 }, { name: 'db', ok: false, error: '起不来' }],
        problems: ['服务「x」没写 command'],
      }),
    ).toBe('✅ fs：正常（3 个工具）\n❌ db：起不来\n⚠️ 服务「x」没写 command');
  });
  it.each([
    ['https://relay.example.com:8443/relay', 'https://relay.example.com:8443/remote/'],
    ['not a url', null],
    ['', null],
  ])('phone page of %j', (relay, want) => {
    expect(remotePage(relay)).toBe(want);
  });
  it('default relay from the service host', () => {
    expect(defaultRelay('svc.example.com')).toBe('https://svc.example.com/relay');
    expect(defaultRelay('')).toBe('');
  });
});
