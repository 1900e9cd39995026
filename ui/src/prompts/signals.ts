// The signals at the end of a turn: a short sound, or, when the page may not play it, the same
// message spoken by the system's speech engine. At most one signal runs; a new one stops the last.
import { SOUNDS } from '../sounds';

export const DONE_TEXT = '任务完成，请看电脑。';
export const NEEDS_YOU_TEXT = '需要你了，请看一下电脑。';

const SPEECH_SETTLE_MS = 50;
const VOICE_LIST_WAIT_MS = 1500;
const UTTERANCE_LIMIT_MS = 15000;

export interface VoiceLike {
  name: string;
  lang: string;
}

// The voice for a Chinese sentence: among the voices whose language begins "zh" or whose name says
// "chinese" (any case), the first in exactly "zh-CN", else the first of them; none: the default.
export function chooseVoice<V extends VoiceLike>(voices: readonly V[]): V | null {
  const chinese = voices.filter(
    (v) => v.lang.toLowerCase().startsWith('zh') || v.name.toLowerCase().includes('chinese'),
  );
  return chinese.find((v) => v.lang === 'zh-CN') ?? chinese[0] ?? null;
}

let current: HTMLAudioElement | null = null;
let voicesOnce: Promise<SpeechSynthesisVoice[]> | null = null;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function speech(): SpeechSynthesis | null {
  return typeof window !== 'undefined' && 'speechSynthesis' in window ? window.speechSynthesis : null;
}

// The system's voices; an empty list is waited for once per page (until it changes, or 1.5 s).
function voices(synth: SpeechSynthesis): Promise<SpeechSynthesisVoice[]> {
  const now = synth.getVoices();
  if (now.length > 0) return Promise.resolve(now);
  if (!voicesOnce) {
    voicesOnce = new Promise((resolve) => {
      const done = () => {
        synth.removeEventListener('voiceschanged', done);
        clearTimeout(timer);
        resolve(synth.getVoices());
      };
      const timer = setTimeout(done, VOICE_LIST_WAIT_MS);
      synth.addEventListener('voiceschanged', done);
    });
  }
  return voicesOnce;
}

async function speak(text: string): Promise<void> {
  const synth = speech();
  if (!synth) return;
  synth.cancel();
  await sleep(SPEECH_SETTLE_MS);
  synth.resume();
  const voice = chooseVoice(await voices(synth));
  await new Promise<void>((resolve) => {
    const u = new SpeechSynthesisUtterance(text);
    u.rate = 1;
    if (voice) {
      u.voice = voice;
      u.lang = voice.lang;
    }
    const timer = setTimeout(resolve, UTTERANCE_LIMIT_MS);
    const end = () => {
      clearTimeout(timer);
      resolve();
    };
    u.onend = end;
    u.onerror = end;
    synth.speak(u);
  });
}

async function play(src: string, text: string): Promise<void> {
  stopSignals();
  let audio: HTMLAudioElement | null = null;
  try {
    audio = new Audio(src);
    audio.volume = 1;
    current = audio;
    await audio.play();
    return;
  } catch {
    if (audio && current === audio) current = null;
  }
  try {
    await speak(text);
  } catch {
    // no signal then
  }
}

export const playDone = (): Promise<void> => play(SOUNDS.doneTip, DONE_TEXT);
export const playNeedsYou = (): Promise<void> => play(SOUNDS.needsYou, NEEDS_YOU_TEXT);

export function stopSignals(): void {
  if (current) {
    try {
      current.pause();
      current.currentTime = 0;
    } catch {
      // an element that never loaded
    }
    current = null;
  }
  try {
    speech()?.cancel();
  } catch {
    // no speech engine
  }
}
