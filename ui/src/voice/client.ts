// Voice input: the microphone recorded in the page, resampled to 16 kHz mono, and recognised by the
// local speech server over one page-wide WebSocket connection, one request at a time.
import { asrStart, errorText } from '../bridge';

export const TARGET_RATE = 16000;
export const BLOCK_FRAMES = 4096;
export const MIN_SECONDS = 0.25;
export const CONNECT_TIMEOUT_MS = 10000;
export const RECOGNISE_TIMEOUT_MS = 30000;

export interface CaptureHandle {
  stop(): Float32Array;
  cancel(): void;
}

// ---------------------------------------------------------------- capture

export function voiceSupported(): boolean {
  return typeof navigator !== 'undefined' && typeof navigator.mediaDevices?.getUserMedia === 'function';
}

// The user's text for a refused or failed microphone request, by the error's name.
export function captureErrorText(e: unknown): string {
  const name = e && typeof e === 'object' && 'name' in e ? String((e as { name: unknown }).name) : '';
  if (name === 'NotAllowedError' || name === 'SecurityError')
    return '麦克风被系统挡住了。到系统设置 → 隐私 → 麦克风 里放行 Velmo。';
  if (name === 'NotFoundError' || name === 'DevicesNotFoundError') return '没找到麦克风设备。';
  return `打不开麦克风：${name || errorText(e)}`;
}

// Linear interpolation from one rate to another; equal rates answer the input itself.
export function resampleLinear(x: Float32Array, from: number, to: number): Float32Array {
  if (from === to) return x;
  const r = from / to;
  const out = new Float32Array(Math.floor(x.length / r));
  const last = x.length - 1;
  for (let i = 0; i < out.length; i++) {
    const p = i * r;
    const a = Math.floor(p);
    const b = Math.min(a + 1, last);
    const f = p - a;
    out[i] = x[a] * (1 - f) + x[b] * f;
  }
  return out;
}

// The recording's blocks joined and brought to 16 kHz; empty when it is shorter than a quarter second.
export function finishRecording(blocks: Float32Array[], rate: number): Float32Array {
  const total = blocks.reduce((n, b) => n + b.length, 0);
  if (total === 0 || total < MIN_SECONDS * rate) return new Float32Array(0);
  const joined = new Float32Array(total);
  let at = 0;
  for (const b of blocks) {
    joined.set(b, at);
    at += b.length;
  }
  return resampleLinear(joined, rate, TARGET_RATE);
}

export async function startCapture(): Promise<CaptureHandle> {
  if (!voiceSupported()) throw '这台机器上的窗口不支持录音。';
  let stream: MediaStream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
    });
  } catch (e) {
    throw captureErrorText(e);
  }
  const ctx = new AudioContext({ sampleRate: TARGET_RATE });
  const source = ctx.createMediaStreamSource(stream);
  const processor = ctx.createScriptProcessor(BLOCK_FRAMES, 1, 1);
  const mute = ctx.createGain();
  mute.gain.value = 0;
  const blocks: Float32Array[] = [];
  processor.onaudioprocess = (ev) => {
    blocks.push(new Float32Array(ev.inputBuffer.getChannelData(0)));
  };
  // The processor only runs while it reaches the output; the gain of 0 keeps the room silent.
  source.connect(processor);
  processor.connect(mute);
  mute.connect(ctx.destination);
  if (ctx.state === 'suspended') void ctx.resume().catch(() => {});
  const rate = ctx.sampleRate;

  let released = false;
  const release = () => {
    if (released) return;
    released = true;
    processor.onaudioprocess = null;
    for (const node of [source, processor, mute]) {
      try {
        node.disconnect();
      } catch {
        // already apart
      }
    }
    for (const track of stream.getTracks()) track.stop();
    void ctx.close().catch(() => {});
  };
  return {
    stop() {
      release();
      return finishRecording(blocks, rate);
    },
    cancel() {
      release();
      blocks.length = 0;
    },
  };
}

// ---------------------------------------------------------------- request frame

// One recording as the server takes it: rate and byte length (little-endian int32), then the samples
// as little-endian float32.
export function recognitionRequest(samples: Float32Array): ArrayBuffer {
  const buf = new ArrayBuffer(8 + samples.length * 4);
  const view = new DataView(buf);
  view.setInt32(0, TARGET_RATE, true);
  view.setInt32(4, samples.length * 4, true);
  for (let i = 0; i < samples.length; i++) view.setFloat32(8 + i * 4, samples[i], true);
  return buf;
}

// ---------------------------------------------------------------- connection and queue

// The part of a WebSocket the client uses, so tests can hand in their own.
export interface VoiceSocket {
  readonly readyState: number;
  binaryType: string;
  send(data: ArrayBuffer): void;
  close(): void;
  addEventListener(type: 'open' | 'error' | 'close' | 'message', cb: (ev: { data?: unknown }) => void): void;
  removeEventListener(type: 'open' | 'error' | 'close' | 'message', cb: (ev: { data?: unknown }) => void): void;
}

const OPEN = 1;

export interface VoiceClientDeps {
  asrStart: () => Promise<number>;
  openSocket: (url: string) => VoiceSocket;
}

export interface VoiceClient {
  ensureVoiceConnection(): Promise<VoiceSocket>;
  warmUpVoice(): void;
  recognise(samples: Float32Array): Promise<string>;
}

const closeQuietly = (ws: VoiceSocket) => {
  try {
    ws.close();
  } catch {
    // nothing to close
  }
};

export function createVoiceClient(deps: VoiceClientDeps): VoiceClient {
  let current: VoiceSocket | null = null;
  let attempt: Promise<void> | null = null;
  let tail: Promise<unknown> = Promise.resolve();

  const connect = (port: number) =>
    new Promise<void>((resolve, reject) => {
      const ws = deps.openSocket(`ws://127.0.0.1:${port}`);
      ws.binaryType = 'arraybuffer';
      let settled = false;
      const timer = setTimeout(() => {
        if (settled) return;
        settled = true;
        closeQuietly(ws);
        reject('连不上语音服务');
      }, CONNECT_TIMEOUT_MS);
      ws.addEventListener('open', () => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        current = ws;
        resolve();
      });
      ws.addEventListener('error', () => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        reject('连不上语音服务');
      });
      ws.addEventListener('close', () => {
        if (current === ws) current = null;
      });
    });

  const ensureVoiceConnection = async (): Promise<VoiceSocket> => {
    if (current && current.readyState === OPEN) return current;
    if (!attempt) {
      attempt = (async () => {
        const port = await deps.asrStart();
        await connect(port);
      })().finally(() => {
        attempt = null;
      });
    }
    await attempt;
    if (!current || current.readyState !== OPEN) throw '语音服务没连上';
    return current;
  };

  const send = async (samples: Float32Array): Promise<string> => {
    const ws = await ensureVoiceConnection();
    const frame = recognitionRequest(samples);
    return new Promise<string>((resolve, reject) => {
      const done = () => {
        ws.removeEventListener('message', onMessage);
        ws.removeEventListener('close', onClose);
        clearTimeout(timer);
      };
      const onMessage = (ev: { data?: unknown }) => {
        if (typeof ev.data !== 'string') return;
        done();
        let answer: unknown;
        try {
          answer = JSON.parse(ev.data);
        } catch {
          reject('识别结果看不懂');
          return;
        }
        const text = answer && typeof answer === 'object' ? (answer as { text?: unknown }).text : undefined;
        resolve(typeof text === 'string' ? text.trim() : '');
      };
      const onClose = () => {
        done();
        reject('语音服务断开了');
      };
      // Answers carry no id; a late answer to a timed-out request must not be read as the next
      // one's, so the connection goes and the next request connects afresh.
      const timer = setTimeout(() => {
        done();
        if (current === ws) current = null;
        closeQuietly(ws);
        reject('识别超时');
      }, RECOGNISE_TIMEOUT_MS);
      ws.addEventListener('message', onMessage);
      ws.addEventListener('close', onClose);
      ws.send(frame);
    });
  };

  return {
    ensureVoiceConnection,
    warmUpVoice() {
      ensureVoiceConnection().catch(() => {});
    },
    recognise(samples: Float32Array): Promise<string> {
      if (samples.length === 0) return Promise.resolve('');
      const run = tail.then(() => send(samples));
      tail = run.catch(() => undefined);
      return run;
    },
  };
}

// The page-wide client.
const client = createVoiceClient({
  asrStart,
  openSocket: (url) => new WebSocket(url) as unknown as VoiceSocket,
});

export const ensureVoiceConnection = () => client.ensureVoiceConnection();
export const warmUpVoice = () => client.warmUpVoice();
export const recognise = (samples: Float32Array) => client.recognise(samples);
