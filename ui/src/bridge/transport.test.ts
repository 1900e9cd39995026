import { describe, expect, it } from 'vitest';
import { createDesktopTransport, createLoopbackTransport, errorText, type VelmoHost } from './transport';

function fakeFetch(reply: (url: string, init: RequestInit) => { status: number; body: string }) {
  const seen: { url: string; init: RequestInit }[] = [];
  const f = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    seen.push({ url, init: init ?? {} });
    const r = reply(url, init ?? {});
    return new Response(r.body, { status: r.status });
  }) as typeof fetch;
  return { f, seen };
}

describe('the loopback transport', () => {
  it('posts {cmd, args} and answers the value', async () => {
    const { f, seen } = fakeFetch(() => ({ status: 200, body: '{"ok":true,"value":{"b":1,"a":[2]}}' }));
    const t = createLoopbackTransport({ fetch: f });
    expect(await t.invoke('history_list', { bucket: 'active' })).toEqual({ b: 1, a: [2] });
    expect(seen[0].url).toBe('/__ipc');
    expect(seen[0].init.method).toBe('POST');
    expect(JSON.parse(String(seen[0].init.body))).toEqual({ cmd: 'history_list', args: { bucket: 'active' } });
  });

  it('answers null for a missing value and rejects with the error text', async () => {
    let body = '{"ok":true}';
    const { f } = fakeFetch(() => ({ status: 200, body }));
    const t = createLoopbackTransport({ fetch: f });
    expect(await t.invoke('update_mark_healthy', {})).toBeNull();
    body = '{"ok":false,"error":"找不到会话 k"}';
    await expect(t.invoke('history_read', { key: 'k' })).rejects.toBe('找不到会话 k');
  });

  it('rejects with the body of a non-200 answer, or the status when it is empty', async () => {
    let r = { status: 400, body: '请求体不是 JSON' };
    const { f } = fakeFetch(() => r);
    const t = createLoopbackTransport({ fetch: f });
    await expect(t.invoke('x', {})).rejects.toBe('请求体不是 JSON');
    r = { status: 502, body: '' };
    await expect(t.invoke('x', {})).rejects.toBe('HTTP 502');
  });

  it('sends raw bytes as an octet stream with the name in the query', async () => {
    const { f, seen } = fakeFetch(() => ({ status: 200, body: '{"ok":true,"value":3}' }));
    const t = createLoopbackTransport({ fetch: f, base: 'http://127.0.0.1:9' });
    await t.invoke('a b', new Uint8Array([1, 2, 3]));
    expect(seen[0].url).toBe('http://127.0.0.1:9/__ipc?cmd=a%20b');
    expect((seen[0].init.headers as Record<string, string>)['Content-Type']).toBe('application/octet-stream');
  });

  it('turns a network failure into a rejection with its text', async () => {
    const t = createLoopbackTransport({
      fetch: (async () => {
        throw new TypeError('Failed to fetch');
      }) as typeof fetch,
    });
    await expect(t.invoke('x', {})).rejects.toBe('Failed to fetch');
  });

  it('shares one event stream, delivers parsed payloads in order and unsubscribes', () => {
    const handlers = new Map<string, (ev: { data: string }) => void>();
    let opened = 0;
    const t = createLoopbackTransport({
      eventSource: (url) => {
        opened++;
        expect(url).toBe('/__events');
        return { addEventListener: (type, h) => void handlers.set(type, h), close() {} };
      },
    });
    const got: unknown[] = [];
    const off1 = t.listen('session-delta', (p) => got.push(['a', p]));
    t.listen('session-delta', (p) => got.push(['b', p]));
    t.listen('session-exit', (p) => got.push(['exit', p]));
    expect(opened).toBe(1);
    handlers.get('session-delta')!({ data: '{"key":"k","text":"你"}' });
    handlers.get('session-delta')!({ data: 'not json' });
    off1();
    off1();
    handlers.get('session-delta')!({ data: '{"key":"k","text":"好"}' });
    handlers.get('session-exit')!({ data: '{"key":"k","code":0}' });
    expect(got).toEqual([
      ['a', { key: 'k', text: '你' }],
      ['b', { key: 'k', text: '你' }],
      ['b', { key: 'k', text: '好' }],
      ['exit', { key: 'k', code: 0 }],
    ]);
  });

  it("asks the host's updater check with the time limit and answers its offer, null or error", async () => {
    let body = '{"ok":true,"value":{"version":"1.53.0","currentVersion":"1.52.0"}}';
    const { f, seen } = fakeFetch(() => ({ status: 200, body }));
    const t = createLoopbackTransport({ fetch: f });
    expect(await t.updaterCheck!(15000)).toEqual({ version: '1.53.0', currentVersion: '1.52.0' });
    expect(seen[0].url).toBe('/__updater_check');
    expect(seen[0].init.method).toBe('POST');
    expect(JSON.parse(String(seen[0].init.body))).toEqual({ timeoutMs: 15000 });
    body = '{"ok":true,"value":null}';
    expect(await t.updaterCheck!(15000)).toBeNull();
    body = '{"ok":false,"error":"Could not fetch a valid release JSON from the remote: 500 Internal Server Error"}';
    await expect(t.updaterCheck!(15000)).rejects.toMatch(/^Could not fetch/);
  });

  it('takes the version from build_flavor', async () => {
    const { f } = fakeFetch(() => ({ status: 200, body: '{"ok":true,"value":{"name":"Velmo Diza","version":"1.52.0"}}' }));
    expect(await createLoopbackTransport({ fetch: f }).appVersion()).toBe('1.52.0');
  });
});

describe('the desktop transport', () => {
  it('passes calls through and turns any rejection into its text', async () => {
    const host: VelmoHost = {
      invoke: async (cmd) => {
        if (cmd === 'ok') return 7;
        if (cmd === 'str') throw '写入失败：磁盘满了';
        throw new Error('Command nope not found');
      },
      listen: () => () => {},
    };
    const t = createDesktopTransport(host);
    expect(await t.invoke('ok', {})).toBe(7);
    await expect(t.invoke('str', {})).rejects.toBe('写入失败：磁盘满了');
    await expect(t.invoke('nope', {})).rejects.toBe('Command nope not found');
  });

  it('unsubscribes also when the host answers its unsubscribe later', async () => {
    let emit: (p: unknown) => void = () => {};
    let offCalls = 0;
    let resolveOff: (f: () => void) => void = () => {};
    const host: VelmoHost = {
      invoke: async () => null,
      listen: (_e, cb) => {
        emit = cb;
        return new Promise((r) => (resolveOff = r));
      },
    };
    const t = createDesktopTransport(host);
    const got: unknown[] = [];
    const off = t.listen('session-event', (p) => got.push(p));
    emit(1);
    off();
    emit(2);
    resolveOff(() => offCalls++);
    await Promise.resolve();
    await Promise.resolve();
    expect(got).toEqual([1]);
    expect(offCalls).toBe(1);
  });

  it('uses the host facilities when present and falls back otherwise', async () => {
    const titles: string[] = [];
    const full = createDesktopTransport({
      invoke: async () => null,
      listen: () => () => {},
      appVersion: async () => '1.52.0',
      setTitle: async (t) => void titles.push(t),
    });
    expect(await full.appVersion()).toBe('1.52.0');
    await full.setTitle('Velmo Diza 1.52');
    expect(titles).toEqual(['Velmo Diza 1.52']);
    const bare = createDesktopTransport({
      invoke: async (cmd) => (cmd === 'build_flavor' ? { name: 'x', version: '9.9.9' } : null),
      listen: () => () => {},
    });
    expect(await bare.appVersion()).toBe('9.9.9');
    await expect(bare.setTitle('t')).resolves.toBeUndefined();
    await expect(bare.setTheme('light')).resolves.toBeUndefined();
  });
});

describe('errorText', () => {
  it.each([
    ['文字', '文字'],
    [new Error('boom'), 'boom'],
    [{ a: 1 }, '{"a":1}'],
    [null, 'null'],
  ])('%j', (e, want) => {
    expect(errorText(e)).toBe(want);
  });
});
