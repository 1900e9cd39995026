import { afterEach, describe, expect, it } from 'vitest';
import {
  BUILTIN_IMAGES,
  chooseBuiltinImage,
  IMAGE_SLOTS,
  imageSlotStore,
  loadImageSlots,
  resetSlotImage,
  resolveSlotChoice,
  resolveSlotImage,
  slotImage,
  uploadSlotImage,
} from './imageSlots';
import { setTransport, type Transport } from './transport';

const src = (name: string) => BUILTIN_IMAGES.find((b) => b.name === name)!.src;

describe('the slot tables', () => {
  it('has twelve slots whose fallbacks are built-in images, only working animated', () => {
    expect(IMAGE_SLOTS.map((s) => s.key)).toEqual([
      'boot', 'screen_logo', 'status_cat', 'empty_cat', 'working', 'working_slow',
      'waiting', 'done', 'error', 'mic', 'mood_sleep', 'mood_away',
    ]);
    for (const s of IMAGE_SLOTS) expect(BUILTIN_IMAGES.some((b) => b.name === s.fallback)).toBe(true);
    expect(IMAGE_SLOTS.filter((s) => s.anim).map((s) => s.key)).toEqual(['working']);
    expect(BUILTIN_IMAGES).toHaveLength(17);
    expect(new Set(BUILTIN_IMAGES.map((b) => b.src)).size).toBe(17);
  });
});

describe('resolveSlotImage and resolveSlotChoice', () => {
  const empty = { slots: {}, images: {} };

  it('shows the fallback without a choice', () => {
    expect(resolveSlotImage(empty, 'boot')).toBe(src('boot-logo'));
    expect(resolveSlotImage(empty, 'working')).toBe(src('cat-run'));
    expect(resolveSlotChoice(empty, 'boot')).toEqual({ kind: 'default' });
  });

  it('shows a chosen built-in image', () => {
    const st = { slots: { done: 'emo-bulb' }, images: {} };
    expect(resolveSlotImage(st, 'done')).toBe(src('emo-bulb'));
    expect(resolveSlotChoice(st, 'done')).toEqual({ kind: 'builtin', name: 'emo-bulb' });
  });

  it('falls back when the chosen built-in image no longer exists', () => {
    const st = { slots: { done: 'emo-gone' }, images: {} };
    expect(resolveSlotImage(st, 'done')).toBe(src('emo-check'));
    expect(resolveSlotChoice(st, 'done')).toEqual({ kind: 'builtin', name: 'emo-gone' });
  });

  it('shows an uploaded picture, or the fallback when its data URL is missing', () => {
    const withData = { slots: { mic: 'custom:mic.png' }, images: { mic: 'data:image/png;base64,AAAA' } };
    expect(resolveSlotImage(withData, 'mic')).toBe('data:image/png;base64,AAAA');
    expect(resolveSlotChoice(withData, 'mic')).toEqual({ kind: 'custom' });
    const noData = { slots: { mic: 'custom:mic.png' }, images: {} };
    expect(resolveSlotImage(noData, 'mic')).toBe(src('mic-cat'));
  });

  it('has an empty fallback for a key outside the table', () => {
    expect(resolveSlotImage(empty, 'nope')).toBe('');
    expect(resolveSlotImage({ slots: { nope: 'custom:x' }, images: {} }, 'nope')).toBe('');
    expect(resolveSlotImage(empty, 'constructor')).toBe('');
    expect(resolveSlotImage({ slots: { nope: 'emo-cry' }, images: {} }, 'nope')).toBe(src('emo-cry'));
  });
});

// A transport that answers emoji_state and emoji_set from a script and records the calls.
function scripted(answers: Record<string, (args: unknown) => unknown>) {
  const calls: [string, unknown][] = [];
  const t: Transport = {
    kind: 'custom',
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      const f = answers[cmd];
      if (!f) throw `Command ${cmd} not found`;
      return f(args);
    },
    listen: () => () => {},
    appVersion: async () => '',
    setTitle: async () => {},
    setTheme: async () => {},
  };
  setTransport(t);
  return calls;
}

function resetStore() {
  imageSlotStore.state = { slots: {}, images: {} };
  imageSlotStore.version = 0;
  imageSlotStore.loaded = false;
  imageSlotStore.loading = false;
  imageSlotStore.subscribers.clear();
}

describe('the image-slot store', () => {
  afterEach(() => {
    resetStore();
    setTransport();
  });

  it('loads once, notifies, and a null answer counts as empty maps', async () => {
    resetStore();
    const calls = scripted({ emoji_state: () => null });
    let seen = 0;
    imageSlotStore.subscribers.add(() => seen++);
    await Promise.all([loadImageSlots(), loadImageSlots()]);
    await loadImageSlots();
    expect(calls.map((c) => c[0])).toEqual(['emoji_state']);
    expect(imageSlotStore.loaded).toBe(true);
    expect(imageSlotStore.version).toBe(1);
    expect(seen).toBe(1);
    expect(slotImage('boot')).toBe(src('boot-logo'));
  });

  it('stays empty and may load again after a failed load', async () => {
    resetStore();
    let fail = true;
    scripted({
      emoji_state: () => {
        if (fail) throw '读不出来';
        return { slots: { boot: 'emo-cry' }, images: {} };
      },
    });
    await loadImageSlots();
    expect(imageSlotStore.loaded).toBe(false);
    expect(slotImage('boot')).toBe(src('boot-logo'));
    fail = false;
    await loadImageSlots();
    expect(slotImage('boot')).toBe(src('emo-cry'));
  });

  it('sends emoji_set with builtin and data always present, and takes the answer', async () => {
    resetStore();
    const calls = scripted({
      emoji_set: (a) => {
        const { slot, builtin, data } = a as { slot: string; builtin: string | null; data: string | null };
        if (builtin) return { slots: { [slot]: builtin }, images: {} };
        if (data) return { slots: { [slot]: 'custom:x.png' }, images: { [slot]: data } };
        return { slots: {}, images: {} };
      },
    });
    await chooseBuiltinImage('status_cat', 'emo-bulb');
    expect(slotImage('status_cat')).toBe(src('emo-bulb'));
    await uploadSlotImage('status_cat', 'data:image/png;base64,QUJD');
    expect(slotImage('status_cat')).toBe('data:image/png;base64,QUJD');
    await resetSlotImage('status_cat');
    expect(slotImage('status_cat')).toBe(src('brand-cat'));
    expect(calls).toEqual([
      ['emoji_set', { slot: 'status_cat', builtin: 'emo-bulb', data: null }],
      ['emoji_set', { slot: 'status_cat', builtin: null, data: 'data:image/png;base64,QUJD' }],
      ['emoji_set', { slot: 'status_cat', builtin: null, data: null }],
    ]);
    expect(imageSlotStore.version).toBe(3);
  });

  it('passes a failure to the caller and leaves the state unchanged', async () => {
    resetStore();
    imageSlotStore.state = { slots: { done: 'emo-cry' }, images: {} };
    scripted({
      emoji_set: () => {
        throw '图名只能是 a-z 0-9 - _';
      },
    });
    await expect(chooseBuiltinImage('done', 'Bad Name')).rejects.toBe('图名只能是 a-z 0-9 - _');
    expect(slotImage('done')).toBe(src('emo-cry'));
    expect(imageSlotStore.version).toBe(0);
  });

  it('keeps the old state when emoji_set answers null', async () => {
    resetStore();
    imageSlotStore.state = { slots: { done: 'emo-cry' }, images: {} };
    scripted({ emoji_set: () => null });
    await resetSlotImage('done');
    expect(slotImage('done')).toBe(src('emo-cry'));
    expect(imageSlotStore.version).toBe(1);
  });
});
