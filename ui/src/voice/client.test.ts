import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  captureErrorText, createVoiceClient, finishRecording, recognitionRequest, resampleLinear, type VoiceSocket,
} from './client';

describe('samples', () => {
  test('48 kHz becomes 16 kHz by linear interpolation; equal rates pass the samples unchanged', () => {
    const x = Float32Array.from({ length: 48000 }, (_, i) => i / 48000);
    const y = resampleLinear(x, 48000, 16000);
    expect(y.length).toBe(16000);
    expect(y[1]).toBeCloseTo(x[3]);
    expect(y[15999]).toBeCloseTo(x[47997]);
    expect(resampleLinear(x, 16000, 16000)).toBe(x);
    // A fractional position mixes its two neighbours; the last one is clamped.
    expect(Array.from(resampleLinear(Float32Array.from([0, 1, 2]), 3, 2))).toEqual([0, 1.5]);
  });

  test('a recording under a quarter second is empty; blocks are joined in order', () => {
    expect(finishRecording([], 16000).length).toBe(0);
    expect(finishRecording([new Float32Array(3999)], 16000).length).toBe(0);
    const joined = finishRecording([new Float32Array(2000).fill(1), new Float32Array(2000).fill(2)], 16000);
    expect(joined.length).toBe(4000);
    expect([joined[0], joined[1999], joined[2000], joined[3999]]).toEqual([1, 1, 2, 2]);
    expect(finishRecording([new Float32Array(4096)], 16000).length).toBe(4096);
    expect(finishRecording([new Float32Array(12000), new Float32Array(12000)], 48000).length).toBe(8000);
  });

  test('the request frame: little-endian rate and byte length, then float32 samples', () => {
    const samples = new Float32Array(16000);
    samples[0] = 0.5;
    samples[15999] = -0.25;
    const frame = recognitionRequest(samples);
    expect(frame.byteLength).toBe(64008);
    const v = new DataView(frame);
    expect(v.getInt32(0, true)).toBe(16000);
    expect(v.getInt32(4, true)).toBe(64000);
    expect(v.getFloat32(8, true)).toBe(0.5);
    expect(v.getFloat32(8 + 15999 * 4, true)).toBe(-0.25);
  });

  test.each([
    ['NotAllowedError', '麦克风被系统挡住了。到系统设置 → 隐私 → 麦克风 里放行 Velmo。'],
    ['SecurityError', '麦克风被系统挡住了。到系统设置 → 隐私 → 麦克风 里放行 Velmo。'],
    ['NotFoundError', '没找到麦克风设备。'],
    ['DevicesNotFoundError', '没找到麦克风设备。'],
    ['NotReadableError', '打不开麦克风：NotReadableError'],
  ])('capture failure %s', (name, want) => {
    expect(captureErrorText({ name, message: 'x' })).toBe(want);
  });

  test('a capture failure without a name shows its text', () => {
    expect(captureErrorText('device busy')).toBe('打不开麦克风：device busy');
  });
});

// A socket the test drives: it records what is sent and lets the test open, answer and close it.
class FakeSocket implements VoiceSocket {
  readyState = 0;
  binaryType = 'blob';
  sent: ArrayBuffer[] = [];
  private listeners = new Map<string, Set<(ev: { data?: unknown }) => void>>();
  constructor(readonly url: string) {}
  addEventListener(type: string, cb: (ev: { data?: unknown }) => void) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(cb);
  }
  removeEventListener(type: string, cb: (ev: { data?: unknown }) => void) {
    this.listeners.get(type)?.delete(cb);
  }
  private fire(type: string, ev: { data?: unknown } = {}) {
    for (const cb of [...(this.listeners.get(type) ?? [])]) cb(ev);
  }
  send(data: ArrayBuffer) {
    this.sent.push(data);
  }
  close() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.fire('close');
  }
  open() {
    this.readyState = 1;
    this.fire('open');
  }
  error() {
    this.fire('error');
  }
  answer(data: unknown) {
    this.fire('message', { data });
  }
  listenerCount(type: string) {
    return this.listeners.get(type)?.size ?? 0;
  }
}

function setup(autoOpen = true) {
  const sockets: FakeSocket[] = [];
  const asrStart = vi.fn(async () => 40123);
  const client = createVoiceClient({
    asrStart,
    openSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      if (autoOpen) queueMicrotask(() => s.open());
      return s;
    },
  });
  return { client, sockets, asrStart };
}

const samples = (n: number) => new Float32Array(n);
// Lets the queued promise steps run.
const settle = () => vi.advanceTimersByTimeAsync(0);

describe('the connection and the request queue', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  test('two recognitions are answered in order; the second is sent only after the first answered', async () => {
    const { client, sockets, asrStart } = setup();
    const first = client.recognise(samples(4000));
    const second = client.recognise(samples(5000));
    await settle();
    expect(sockets).toHaveLength(1);
    expect(sockets[0].url).toBe('ws://127.0.0.1:40123');
    expect(sockets[0].binaryType).toBe('arraybuffer');
    expect(sockets[0].sent.map((b) => b.byteLength)).toEqual([16008]);
    sockets[0].answer(new ArrayBuffer(4)); // binary messages do not end the wait
    sockets[0].answer(JSON.stringify({ text: '  你好 ' }));
    await expect(first).resolves.toBe('你好');
    await settle();
    expect(sockets[0].sent.map((b) => b.byteLength)).toEqual([16008, 20008]);
    sockets[0].answer(JSON.stringify({ lang: 'zh' }));
    await expect(second).resolves.toBe('');
    expect(asrStart).toHaveBeenCalledTimes(1);
    expect(sockets[0].listenerCount('message')).toBe(0);
  });

  test('empty samples answer at once without a connection', async () => {
    const { client, sockets, asrStart } = setup();
    await expect(client.recognise(samples(0))).resolves.toBe('');
    expect(asrStart).not.toHaveBeenCalled();
    expect(sockets).toHaveLength(0);
  });

  test('an answer that is not JSON fails, and the queue goes on', async () => {
    const { client, sockets } = setup();
    const bad = client.recognise(samples(4000));
    const next = client.recognise(samples(4000));
    await settle();
    sockets[0].answer('not json');
    await expect(bad).rejects.toBe('识别结果看不懂');
    await settle();
    sockets[0].answer('{"text":"好"}');
    await expect(next).resolves.toBe('好');
  });

  test('a connection that closes during a request fails it; the next request reconnects', async () => {
    const { client, sockets, asrStart } = setup();
    const lost = client.recognise(samples(4000));
    await settle();
    sockets[0].close();
    await expect(lost).rejects.toBe('语音服务断开了');
    const again = client.recognise(samples(4000));
    await settle();
    expect(asrStart).toHaveBeenCalledTimes(2);
    expect(sockets).toHaveLength(2);
    sockets[1].answer('{"text":"在"}');
    await expect(again).resolves.toBe('在');
  });

  test('after 30 s without an answer the request times out and the connection is closed', async () => {
    const { client, sockets } = setup();
    const slow = client.recognise(samples(4000));
    const caught = slow.catch((e) => e);
    await settle();
    await vi.advanceTimersByTimeAsync(29999);
    expect(sockets[0].readyState).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await caught).toBe('识别超时');
    expect(sockets[0].readyState).toBe(3);
    // The late answer reaches nobody; the next request has a connection of its own.
    const next = client.recognise(samples(4000));
    await settle();
    sockets[0].answer('{"text":"late"}');
    expect(sockets).toHaveLength(2);
    sockets[1].answer('{"text":"next"}');
    await expect(next).resolves.toBe('next');
  });

  test('a socket that never opens fails after 10 s; one that errors fails at once', async () => {
    const { client, sockets } = setup(false);
    const never = client.ensureVoiceConnection().catch((e) => e);
    await settle();
    await vi.advanceTimersByTimeAsync(10000);
    expect(await never).toBe('连不上语音服务');
    expect(sockets[0].readyState).toBe(3);
    const refused = client.ensureVoiceConnection().catch((e) => e);
    await settle();
    sockets[1].error();
    expect(await refused).toBe('连不上语音服务');
  });

  test('callers during an attempt share it: one asr_start, one socket', async () => {
    const { client, sockets, asrStart } = setup();
    const [a, b] = await Promise.all([client.ensureVoiceConnection(), client.ensureVoiceConnection()]);
    expect(a).toBe(b);
    expect(asrStart).toHaveBeenCalledTimes(1);
    expect(sockets).toHaveLength(1);
  });

  test('a failing asr_start passes its message on unchanged; warming up swallows it', async () => {
    const sockets: FakeSocket[] = [];
    const client = createVoiceClient({
      asrStart: () => Promise.reject('语音服务启动超时（30 秒）。'),
      openSocket: (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s;
      },
    });
    client.warmUpVoice();
    await expect(client.recognise(samples(4000))).rejects.toBe('语音服务启动超时（30 秒）。');
    expect(sockets).toHaveLength(0);
  });
});
