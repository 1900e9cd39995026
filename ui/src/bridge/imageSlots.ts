// The built-in pictures, the twelve image slots and the page-wide store of the user's slot choices.
// Every component that shows a slot picture subscribes through useImageSlots, so a choice made in
// the settings shows at once everywhere the slot appears.
import { useSyncExternalStore } from 'react';
import { emojiSet, emojiState } from './commands';
import type { EmojiState } from './types';

import bootLogo from '../assets/boot-logo.png';
import screenLogo from '../assets/screen-logo.png';
import brandCat from '../assets/brand-cat.png';
import emptyCat from '../assets/empty-cat.png';
import catRun from '../assets/cat-run.png';
import emoCheck from '../assets/emo-check.png';
import emoChecklistSm from '../assets/emo-checklist-sm.png';
import emoChecklist from '../assets/emo-checklist.png';
import emoOvertimeSm from '../assets/emo-overtime-sm.png';
import emoOvertime from '../assets/emo-overtime.png';
import emoRepairSm from '../assets/emo-repair-sm.png';
import emoRepair from '../assets/emo-repair.png';
import emoSleep from '../assets/emo-sleep.png';
import emoLeave from '../assets/emo-leave.png';
import emoCry from '../assets/emo-cry.png';
import emoBulb from '../assets/emo-bulb.png';
import micCat from '../assets/mic-cat.png';

export interface BuiltinImage {
  name: string;
  src: string;
  label: string;
}

export const BUILTIN_IMAGES: readonly BuiltinImage[] = [
  { name: 'boot-logo', src: bootLogo, label: '启动 logo' },
  { name: 'screen-logo', src: screenLogo, label: '登录页 logo' },
  { name: 'brand-cat', src: brandCat, label: '品牌猫' },
  { name: 'empty-cat', src: emptyCat, label: '空窗口猫' },
  { name: 'cat-run', src: catRun, label: '跑动猫（4 帧）' },
  { name: 'emo-check', src: emoCheck, label: '打勾猫' },
  { name: 'emo-checklist-sm', src: emoChecklistSm, label: '抱清单（小）' },
  { name: 'emo-checklist', src: emoChecklist, label: '抱清单（大）' },
  { name: 'emo-overtime-sm', src: emoOvertimeSm, label: '熬夜猫（小）' },
  { name: 'emo-overtime', src: emoOvertime, label: '熬夜猫（大）' },
  { name: 'emo-repair-sm', src: emoRepairSm, label: '修理工（小）' },
  { name: 'emo-repair', src: emoRepair, label: '修理工（大）' },
  { name: 'emo-sleep', src: emoSleep, label: '睡着猫' },
  { name: 'emo-leave', src: emoLeave, label: '背过去猫' },
  { name: 'emo-cry', src: emoCry, label: '哭脸猫' },
  { name: 'emo-bulb', src: emoBulb, label: '灯泡猫' },
  { name: 'mic-cat', src: micCat, label: '语音猫' },
];

export type SlotKey =
  | 'boot'
  | 'screen_logo'
  | 'status_cat'
  | 'empty_cat'
  | 'working'
  | 'working_slow'
  | 'waiting'
  | 'done'
  | 'error'
  | 'mic'
  | 'mood_sleep'
  | 'mood_away';

export interface ImageSlot {
  key: SlotKey;
  label: string;
  where: string;
  fallback: string;
  anim: boolean;
}

export const IMAGE_SLOTS: readonly ImageSlot[] = [
  { key: 'boot', label: '启动页 logo', where: '打开应用第一屏', fallback: 'boot-logo', anim: false },
  { key: 'screen_logo', label: '登录页 logo', where: '第一次连接模型服务的页面', fallback: 'screen-logo', anim: false },
  { key: 'status_cat', label: '状态栏的猫', where: '主界面底部状态栏', fallback: 'brand-cat', anim: false },
  { key: 'empty_cat', label: '空窗口的猫', where: '没有会话 / 没有消息时', fallback: 'empty-cat', anim: false },
  { key: 'working', label: '思考中', where: '干活时，45 秒以内', fallback: 'cat-run', anim: true },
  { key: 'working_slow', label: '卡住很久', where: '干活时，超过 45 秒', fallback: 'emo-overtime-sm', anim: false },
  { key: 'waiting', label: '等你确认', where: '停下来等你点「允许」', fallback: 'emo-checklist-sm', anim: false },
  { key: 'done', label: '答完了', where: '一轮结束时闪一下', fallback: 'emo-check', anim: false },
  { key: 'error', label: '出错了', where: '底部红色错误条', fallback: 'emo-repair-sm', anim: false },
  { key: 'mic', label: '语音输入', where: '按住说话的浮层', fallback: 'mic-cat', anim: false },
  { key: 'mood_sleep', label: '一天没来', where: '空窗口，隔了一天', fallback: 'emo-sleep', anim: false },
  { key: 'mood_away', label: '很久没来', where: '空窗口，三天 / 七天 / 三十天', fallback: 'emo-leave', anim: false },
];

const CUSTOM_PREFIX = 'custom:';

function builtinSrc(name: string): string | undefined {
  return BUILTIN_IMAGES.find((b) => b.name === name)?.src;
}

// The picture a slot shows under a given state: the chosen built-in image, the uploaded picture, or
// the slot's fallback when the choice cannot be shown; "" for a key outside the slot table.
export function resolveSlotImage(state: EmojiState, slot: string): string {
  const def = IMAGE_SLOTS.find((s) => s.key === slot);
  const fallback = def ? (builtinSrc(def.fallback) ?? '') : '';
  const choice = Object.prototype.hasOwnProperty.call(state.slots, slot) ? state.slots[slot] : undefined;
  if (choice === undefined || choice === null) return fallback;
  if (choice.startsWith(CUSTOM_PREFIX)) {
    const data = Object.prototype.hasOwnProperty.call(state.images, slot) ? state.images[slot] : undefined;
    return data || fallback;
  }
  return builtinSrc(choice) ?? fallback;
}

export type SlotChoice = { kind: 'default' } | { kind: 'custom' } | { kind: 'builtin'; name: string };

export function resolveSlotChoice(state: EmojiState, slot: string): SlotChoice {
  const choice = Object.prototype.hasOwnProperty.call(state.slots, slot) ? state.slots[slot] : undefined;
  if (choice === undefined || choice === null) return { kind: 'default' };
  if (choice.startsWith(CUSTOM_PREFIX)) return { kind: 'custom' };
  return { kind: 'builtin', name: choice };
}

// A back-end answer as a state: null counts as empty maps, missing maps as empty.
function asState(answer: EmojiState | null | undefined): EmojiState {
  const slots = answer && typeof answer.slots === 'object' && answer.slots ? answer.slots : {};
  const images = answer && typeof answer.images === 'object' && answer.images ? answer.images : {};
  return { slots: { ...slots }, images: { ...images } };
}

export const imageSlotStore = {
  state: { slots: {}, images: {} } as EmojiState,
  version: 0,
  loaded: false,
  loading: false,
  subscribers: new Set<() => void>(),
};

function notify(): void {
  imageSlotStore.version += 1;
  for (const cb of [...imageSlotStore.subscribers]) cb();
}

// Loads the choices once at page start; a failure leaves every slot on its fallback.
export async function loadImageSlots(): Promise<void> {
  if (imageSlotStore.loaded || imageSlotStore.loading) return;
  imageSlotStore.loading = true;
  try {
    const answer = await emojiState();
    imageSlotStore.state = asState(answer);
    imageSlotStore.loaded = true;
    notify();
  } catch {
    // keep the fallbacks
  } finally {
    imageSlotStore.loading = false;
  }
}

export function slotImage(slot: string): string {
  return resolveSlotImage(imageSlotStore.state, slot);
}

export function slotChoice(slot: string): SlotChoice {
  return resolveSlotChoice(imageSlotStore.state, slot);
}

// Replaces the state with an emoji_set answer (null keeps the old state); failures reach the caller.
async function change(slot: string, builtin: string | null, data: string | null): Promise<void> {
  const answer = await emojiSet(slot, builtin, data);
  if (answer !== null && answer !== undefined) imageSlotStore.state = asState(answer);
  notify();
}

export const chooseBuiltinImage = (slot: string, name: string) => change(slot, name, null);
export const uploadSlotImage = (slot: string, dataUrl: string) => change(slot, null, dataUrl);
export const resetSlotImage = (slot: string) => change(slot, null, null);

function subscribe(cb: () => void): () => void {
  imageSlotStore.subscribers.add(cb);
  return () => {
    imageSlotStore.subscribers.delete(cb);
  };
}

const getVersion = () => imageSlotStore.version;

// Draws the calling component again whenever the store changes; answers the change counter.
export function useImageSlots(): number {
  return useSyncExternalStore(subscribe, getVersion, getVersion);
}
