// "表情和配图": one row per image slot, with a picker of the built-in pictures and an upload.
// Changes take effect at once everywhere the slot shows; nothing waits for "保存".
import { useRef, useState } from 'react';
import {
  BUILTIN_IMAGES,
  IMAGE_SLOTS,
  chooseBuiltinImage,
  errorText,
  resetSlotImage,
  slotChoice,
  slotImage,
  uploadSlotImage,
  useImageSlots,
} from '../bridge';

export const MAX_UPLOAD_BYTES = 1572864;
export const UPLOAD_TOO_LARGE = '图太大了，换一张小一点的（建议 1.5 MB 以内）';

interface RowMessage {
  slot: string;
  text: string;
  bad: boolean;
}

function readDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === 'string' ? resolve(reader.result) : reject('读不了这个文件'));
    reader.onerror = () => reject(reader.error?.message || '读不了这个文件');
    reader.readAsDataURL(file);
  });
}

export function ImageSlotsCard() {
  useImageSlots();
  const [openSlot, setOpenSlot] = useState<string | null>(null);
  const [busySlot, setBusySlot] = useState<string | null>(null);
  const [rowMsg, setRowMsg] = useState<RowMessage | null>(null);
  const uploadTarget = useRef<string | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  const run = async (slot: string, action: () => Promise<string | void>) => {
    setBusySlot(slot);
    setRowMsg(null);
    try {
      const done = await action();
      if (done) setRowMsg({ slot, text: done, bad: false });
    } catch (e) {
      setRowMsg({ slot, text: errorText(e), bad: true });
    } finally {
      setBusySlot(null);
    }
  };

  const onFile = (file: File | undefined) => {
    const slot = uploadTarget.current;
    if (fileInput.current) fileInput.current.value = '';
    if (!slot || !file) return;
    if (file.size > MAX_UPLOAD_BYTES) {
      setRowMsg({ slot, text: UPLOAD_TOO_LARGE, bad: true });
      return;
    }
    void run(slot, async () => {
      await uploadSlotImage(slot, await readDataUrl(file));
      return '换好了';
    });
  };

  return (
    <div className="field emoji-card st-icon">
      <span className="field-label">表情和配图</span>
      <p className="muted small">下面每一行是一个会显示图的地方。点「换」挑一张，或者传你自己的图。 改完立刻生效，不用点保存。</p>
      <input
        ref={fileInput}
        type="file"
        accept="image/png,image/jpeg"
        className="emo-file"
        hidden
        onChange={(e) => onFile(e.target.files?.[0])}
      />
      <div className="emo-rows">
        {IMAGE_SLOTS.map((s) => {
          const choice = slotChoice(s.key);
          const busy = busySlot === s.key;
          const open = openSlot === s.key;
          const suffix = choice.kind === 'custom' ? ' · 你自己传的' : choice.kind === 'builtin' ? ' · 已改' : '';
          return (
            <div className="emo-row" key={s.key} data-emo-slot={s.key}>
              <div className="emo-row-main">
                <img className="emo-thumb" data-slot={s.key} src={slotImage(s.key)} alt="" draggable={false} />
                <div className="emo-text">
                  <div className="emo-name">{s.label}</div>
                  <div className="muted small">
                    {s.where}
                    {suffix}
                  </div>
                </div>
                <div className="emo-actions">
                  <button type="button" className="btn btn-ghost btn-mini" disabled={busy} onClick={() => setOpenSlot(open ? null : s.key)}>
                    {open ? '收起' : '换'}
                  </button>
                  {choice.kind !== 'default' && (
                    <button type="button" className="btn btn-ghost btn-mini" disabled={busy} onClick={() => void run(s.key, () => resetSlotImage(s.key))}>
                      恢复默认
                    </button>
                  )}
                </div>
              </div>
              {open && (
                <div className="emo-picker">
                  <div className="emo-grid">
                    {BUILTIN_IMAGES.map((b) => (
                      <button
                        type="button"
                        key={b.name}
                        className={`emo-pick${choice.kind === 'builtin' && choice.name === b.name ? ' is-picked' : ''}`}
                        title={b.label}
                        aria-label={b.label}
                        disabled={busy}
                        onClick={() => void run(s.key, () => chooseBuiltinImage(s.key, b.name))}
                      >
                        <img src={b.src} alt="" draggable={false} />
                      </button>
                    ))}
                    <button
                      type="button"
                      className="emo-pick emo-pick-upload"
                      title="用我自己电脑上的图"
                      disabled={busy}
                      onClick={() => {
                        uploadTarget.current = s.key;
                        fileInput.current?.click();
                      }}
                    >
                      上传
                    </button>
                  </div>
                  {s.anim && (
                    <p className="muted small">这一行原来是会动的（4 帧循环）。挑一张静图它会停住不动 —— 想让它继续动就点「恢复默认」。</p>
                  )}
                </div>
              )}
              {rowMsg?.slot === s.key && <div className={`emo-msg${rowMsg.bad ? ' is-bad' : ''}`}>{rowMsg.text}</div>}
            </div>
          );
        })}
      </div>
    </div>
  );
}
