// The bottom of a session pane: pictures waiting to go, the text box, voice input, stop and send;
// in a replay the bar that offers to resume.
import { useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type Ref } from 'react';
import { errorText, slotImage } from '../bridge';
import { recognise, startCapture, voiceSupported, warmUpVoice, type CaptureHandle } from '../voice';
import { appendRecognised, readAsDataUrls } from './input';

export interface InputAreaHandle {
  setInput(text: string): void;
}

export interface SessionInputAreaProps {
  running: boolean;
  ended: boolean;
  replay: boolean;
  stopping: boolean;
  cli: boolean;
  suggestions: string[];
  canResume: boolean;
  resumeBusy: boolean;
  send: (text: string, pictures: string[]) => void;
  interrupt: () => void;
  resume: () => void;
  reportError: (text: string) => void;
  handle?: Ref<InputAreaHandle>;
}

type VoiceState = 'idle' | 'rec' | 'busy' | 'done';

const DONE_SHOWN_MS = 1400;
const PLACEHOLDER = '说点什么…（Enter 发送，Shift+Enter 换行，截图可 Ctrl+V 直接贴）';

export function SessionInputArea(props: SessionInputAreaProps) {
  const { running, ended, replay, stopping, suggestions } = props;
  const [text, setText] = useState('');
  const [pictures, setPictures] = useState<string[]>([]);
  const [voice, setVoice] = useState<VoiceState>('idle');
  const [secs, setSecs] = useState(0);
  const [hint, setHint] = useState<string | null>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  const capture = useRef<CaptureHandle | null>(null);
  const ticker = useRef<ReturnType<typeof setInterval> | null>(null);
  const backToIdle = useRef<ReturnType<typeof setTimeout> | null>(null);
  const voiceRef = useRef<VoiceState>('idle');
  const alive = useRef(true);
  const textRef = useRef('');
  textRef.current = text;

  const setVoiceState = (s: VoiceState) => {
    voiceRef.current = s;
    setVoice(s);
  };

  useImperativeHandle(props.handle, () => ({
    setInput(t: string) {
      setText(t);
      box.current?.focus();
    },
  }));

  // Going away: a running recording is cancelled and every timer stops.
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (ticker.current) clearInterval(ticker.current);
      if (backToIdle.current) clearTimeout(backToIdle.current);
      capture.current?.cancel();
      capture.current = null;
    };
  }, []);

  // The box grows with its content up to the style sheet's maximum height.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${el.scrollHeight}px`;
  }, [text]);

  const offered = !running && !replay && !ended && text.trim() === '' && suggestions.length > 0 ? suggestions[0] : null;
  const canSend = !ended && (text.trim() !== '' || pictures.length > 0);

  const doSend = () => {
    const trimmed = text.trim();
    if ((trimmed === '' && pictures.length === 0) || ended) return;
    props.send(trimmed, pictures);
    setText('');
    setPictures([]);
  };

  const stopTicker = () => {
    if (ticker.current) clearInterval(ticker.current);
    ticker.current = null;
  };

  const pressVoice = useCallback(async () => {
    const state = voiceRef.current;
    if (state === 'busy') return;
    if (state === 'rec') {
      const handle = capture.current;
      capture.current = null;
      stopTicker();
      if (!handle) {
        setVoiceState('idle');
        return;
      }
      const samples = handle.stop();
      if (samples.length === 0) {
        setVoiceState('idle');
        setHint('太短了，按住久一点再说一次');
        return;
      }
      setVoiceState('busy');
      try {
        const heard = await recognise(samples);
        if (!alive.current) return;
        if (heard === '') {
          setHint('没听清，再说一次');
          setVoiceState('idle');
          return;
        }
        setText(appendRecognised(textRef.current, heard));
        box.current?.focus();
        setVoiceState('done');
        backToIdle.current = setTimeout(() => {
          backToIdle.current = null;
          if (voiceRef.current === 'done') setVoiceState('idle');
        }, DONE_SHOWN_MS);
      } catch (e) {
        if (!alive.current) return;
        setHint(errorText(e));
        setVoiceState('idle');
      }
      return;
    }
    if (backToIdle.current) clearTimeout(backToIdle.current);
    backToIdle.current = null;
    setHint(null);
    void warmUpVoice();
    try {
      const handle = await startCapture();
      if (!alive.current) {
        handle.cancel();
        return;
      }
      capture.current = handle;
      setSecs(0);
      stopTicker();
      ticker.current = setInterval(() => setSecs((s) => s + 1), 1000);
      setVoiceState('rec');
    } catch (e) {
      if (alive.current) setHint(errorText(e));
    }
  }, []);

  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (e.key === 'Tab' && !e.shiftKey && text === '' && offered !== null) {
      e.preventDefault();
      setText(offered);
    } else if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      doSend();
    }
  };

  const onPaste = (e: React.ClipboardEvent<HTMLTextAreaElement>) => {
    const files = Array.from(e.clipboardData?.files ?? []).filter((f) => f.type.startsWith('image/'));
    if (files.length === 0) return;
    e.preventDefault();
    readAsDataUrls(files).then(
      (urls) => {
        if (alive.current) setPictures((p) => [...p, ...urls]);
      },
      (reason: string) => {
        if (alive.current) props.reportError(`粘贴图片失败：${reason}`);
      },
    );
  };

  const supported = voiceSupported();
  const onMouseDown = (e: React.MouseEvent<HTMLTextAreaElement>) => {
    if (e.button !== 1 || !supported) return;
    e.preventDefault();
    void pressVoice();
  };

  if (replay) {
    return (
      <div className="chat-input">
        <div className="chat-resume">
          <span className="chat-resume-hint">这是历史记录，只能看。想接着聊，把上面的对话接回来继续。</span>
          <button
            type="button"
            className="btn btn-primary"
            disabled={!props.canResume || props.resumeBusy}
            title={props.canResume ? '把这段历史装回上下文，在这个会话里接着聊' : '只有自研后端（native）的会话能续接'}
            onClick={props.resume}
          >
            {props.resumeBusy ? '接上中…' : '接着聊'}
          </button>
        </div>
      </div>
    );
  }

  const placeholder = ended ? '会话已结束，点右上角「重开」' : offered !== null ? `${offered}\u3000（按 Tab 直接采用）` : PLACEHOLDER;
  const micName = voice === 'rec' ? '结束录音并识别' : voice === 'busy' ? '正在识别，请稍等' : '开始语音输入（本机识别，不联网）';
  const micTip =
    voice === 'rec' ? '点一下结束，把它听到的话变成文字' : voice === 'busy' ? '正在识别…' : '点一下开始说话。全程在本机识别，不联网、不上传。';
  return (
    <div className="chat-input">
      {pictures.length > 0 && (
        <div className="chat-attach">
          {pictures.map((src, i) => (
            <div className="chat-attach-item" key={i}>
              <img src={src} alt={`待发送的图片 ${i + 1}`} />
              <button
                type="button"
                className="chat-attach-x"
                title="移除这张图"
                onClick={() => setPictures((p) => p.filter((_, j) => j !== i))}
              >
                ×
              </button>
            </div>
          ))}
        </div>
      )}
      <div className="chat-input-row">
        <textarea
          ref={box}
          className="chat-textarea"
          rows={1}
          value={text}
          placeholder={placeholder}
          disabled={ended}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          onMouseDown={onMouseDown}
        />
        {supported && !ended && (
          <button
            type="button"
            className={`btn chat-mic${voice === 'idle' ? '' : ` is-${voice}`}`}
            disabled={voice === 'busy'}
            aria-label={micName}
            aria-live="polite"
            title={micTip}
            onClick={() => void pressVoice()}
          >
            <img className="chat-mic-cat" src={slotImage('mic')} alt="" draggable={false} />
            {voice === 'rec' && (
              <>
                <span className="mic-wave" aria-hidden="true">
                  <i />
                  <i />
                  <i />
                </span>
                <span className="mic-secs">{secs}s</span>
              </>
            )}
            {voice === 'busy' && (
              <span className="mic-thinking" aria-hidden="true">
                <i />
                <i />
                <i />
              </span>
            )}
            {voice === 'done' && (
              <span className="mic-done" aria-hidden="true">
                ✓
              </span>
            )}
          </button>
        )}
        {hint !== null && (
          <span className="chat-mic-hint" role="status">
            {hint}
          </span>
        )}
        {running && (
          <button
            type="button"
            className="btn btn-stop"
            disabled={stopping}
            title={props.cli ? '让它停下。这个后端停下就会结束会话，要接着聊请点「重开」。' : '让它停下。会话还在，可以接着说话。'}
            onClick={props.interrupt}
          >
            {stopping ? '正在停止…' : '停止'}
          </button>
        )}
        {(!running || canSend) && (
          <button
            type="button"
            className="btn btn-primary"
            disabled={!canSend}
            title={running ? '插一句：这句话会在它下一轮开始时并进去，不会打断已经写出来的内容。' : undefined}
            onClick={doSend}
          >
            发送
          </button>
        )}
      </div>
    </div>
  );
}
