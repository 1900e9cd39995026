// One conversation inside the chat area: follows a live session's events (or replays a log once),
// sends the user's messages, and draws bubbles, cards, the streamed answer, the head figures, the
// side panels and the approval dialog.
import { memo, useCallback, useDeferredValue, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import {
  checkpointList,
  checkpointUndo,
  diagReport,
  errorText,
  EVENTS,
  historyRead,
  interruptSession,
  listenEvent,
  moodCheck,
  sendMessage,
  sessionBackend,
  sessionImage,
  sessionStatus,
  slotChoice,
  slotImage,
  useImageSlots,
  type ApprovalRequest,
  type Checkpoint,
  type SessionEventRecord,
  type Unsubscribe,
} from '../bridge';
import { CheckpointPanel } from '../checkpoints';
import { copyText, MarkdownView, PaneHiddenContext, PreviewPanel } from '../preview';
import { ApprovalDialog } from './ApprovalDialog';
import type { ReportState } from './Bubble';
import { BubbleList } from './BubbleList';
import { EmptyPage, FollowUpBar, followUps, playDone, playNeedsYou, splitSuggestions, stopSignals } from '../prompts';
import { SessionInputArea, type InputAreaHandle } from './SessionInputArea';
import {
  addBubble,
  applyApproval,
  applyDelta,
  applyExit,
  applyRecord,
  applyStderr,
  clearApprovals,
  createSessionView,
  dropCliSent,
  dropFirstApproval,
  isForKey,
  markEnded,
  noteCliSent,
  releasePending,
  setCheckpoints,
  setRunning,
  setTask,
  updateBubble,
} from './sessionView';
import { copyableCommand } from './toolCall';
import type { ChatMessage, PaneState, SessionPaneProps, SessionView } from './types';
import { costBadge, headFigures } from './viewText';
import './session.css';

export const WORKING_WORDS = ['思考中', '琢磨中', '翻资料', '推敲中', '试着跑一下', '梳理思路', '动手改', '换个角度', '再检查一遍'];
const WORD_SECONDS = 4;
const SLOW_SECONDS = 45;
const AT_BOTTOM_PX = 80;
const COPIED_MS = 1500;

// Pictures of a logged prompt: the non-empty file names of raw.images.
function pictureFiles(raw: unknown): string[] {
  const images = typeof raw === 'object' && raw !== null ? (raw as { images?: unknown }).images : undefined;
  if (!Array.isArray(images)) return [];
  return images
    .map((i) => (typeof i === 'object' && i !== null ? (i as { file?: unknown }).file : undefined))
    .filter((f): f is string => typeof f === 'string' && f !== '');
}

export function SessionPane(props: SessionPaneProps) {
  const { skey, hidden, replay } = props;
  useImageSlots();
  const cli = sessionBackend() === 'cli';
  const [view, setView] = useState<SessionView>(() => createSessionView({ cli }));
  const viewRef = useRef(view);
  const [error, setError] = useState<string | null>(null);
  const [logPath, setLogPath] = useState<string | null>(null);
  const [stopping, setStopping] = useState(false);
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [previewPath, setPreviewPath] = useState<string | null>(null);
  const [ckOpen, setCkOpen] = useState(false);
  const [rawOpen, setRawOpen] = useState(false);
  const [clock, setClock] = useState({ word: 0, secs: 0 });
  const [doneMark, setDoneMark] = useState(false);
  const [daysAway, setDaysAway] = useState(0);
  const [copiedId, setCopiedId] = useState<number | null>(null);
  const [reportBusy, setReportBusy] = useState(false);
  const [reportedId, setReportedId] = useState<number | null>(null);
  const [undoBusy, setUndoBusy] = useState(false);
  const [resumeBusy, setResumeBusy] = useState(false);

  // Every change of the model goes through here, so a handler always sees the newest state.
  const update = useCallback((change: (v: SessionView) => SessionView) => {
    const next = change(viewRef.current);
    if (next === viewRef.current) return;
    viewRef.current = next;
    setView(next);
  }, []);

  const alive = useRef(true);
  const propsRef = useRef(props);
  propsRef.current = props;
  const previewRef = useRef<string | null>(null);
  previewRef.current = previewPath;
  const stoppingRef = useRef(false);
  const reportBusyRef = useRef(false);
  const undoBusyRef = useRef(false);
  const resumeBusyRef = useRef(false);
  const firstSent = useRef(false);
  const atBottom = useRef(true);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const body = useRef<HTMLDivElement>(null);
  const input = useRef<InputAreaHandle>(null);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
    };
  }, []);

  const notice = useCallback((text: string) => update((v) => addBubble(v, 'notice', text)), [update]);

  // ------------------------------------------------------------ live mode

  useEffect(() => {
    if (replay) return;
    let gone = false;
    const subs: Unsubscribe[] = [];
    const own = (key: unknown) => isForKey(skey, key);
    const steps: (() => Unsubscribe)[] = [
      () =>
        listenEvent(EVENTS.sessionEvent, (r) => {
          if (own(r.key)) update((v) => applyRecord(v, r, undefined, { previewedPath: previewRef.current }));
        }),
      () => listenEvent(EVENTS.sessionDelta, (d) => own(d.key) && update((v) => applyDelta(v, d.kind, d.text))),
      () => listenEvent(EVENTS.sessionStderr, (s) => own(s.key) && update((v) => applyStderr(v, s.key, s.line))),
      () => listenEvent(EVENTS.sessionExit, (x) => own(x.key) && update((v) => applyExit(v, x.reason ?? ''))),
      () => listenEvent(EVENTS.sessionApproval, (a) => own(a.key) && update((v) => applyApproval(v, a))),
    ];
    for (const step of steps) {
      if (gone) break;
      subs.push(step());
    }
    sessionStatus(skey).then(
      (status) => {
        if (gone) return;
        if (status === null || status === undefined) update(markEnded);
        else setLogPath(typeof status.log_path === 'string' ? status.log_path : null);
      },
      (e) => !gone && setError(errorText(e)),
    );
    checkpointList(skey).then(
      (cps) => !gone && update((v) => setCheckpoints(v, cps)),
      () => {},
    );
    return () => {
      gone = true;
      for (const u of subs) u();
    };
  }, [skey, replay, update]);

  // A resumed replay goes on live; the old session's requests went with it.
  const wasReplay = useRef(replay);
  useEffect(() => {
    if (wasReplay.current && !replay) update(clearApprovals);
    wasReplay.current = replay;
  }, [replay, update]);

  // ------------------------------------------------------------ replay

  useEffect(() => {
    if (!propsRef.current.replay) return;
    let stop = false;
    const stopped = () => stop || !alive.current || !propsRef.current.replay;
    (async () => {
      let records: SessionEventRecord[];
      try {
        records = await historyRead(skey);
      } catch (e) {
        if (!stopped()) setError(`读日志失败：${errorText(e)}`);
        return;
      }
      for (const record of Array.isArray(records) ? records : []) {
        if (stopped()) return;
        const files = pictureFiles(record.raw);
        let pictures: string[] | undefined;
        if (files.length > 0) {
          const answers = await Promise.all(files.map((f) => sessionImage(skey, f).catch(() => null)));
          if (stopped()) return;
          pictures = answers.filter((a): a is string => typeof a === 'string' && a.startsWith('data:'));
        }
        update((v) => applyRecord(v, record, pictures));
      }
      if (!stopped()) setLogPath(null);
    })();
    return () => {
      stop = true;
    };
  }, [skey, update]);

  // ------------------------------------------------------------ mood

  useEffect(() => {
    moodCheck().then(
      (a) => {
        const d = a && typeof a.daysAway === 'number' ? a.daysAway : 0;
        if (alive.current) setDaysAway(d);
      },
      () => {},
    );
  }, []);

  // ------------------------------------------------------------ turns

  const running = view.running;
  const prevRunning = useRef(running);
  useEffect(() => {
    if (prevRunning.current === running) return;
    prevRunning.current = running;
    if (running) return;
    const p = propsRef.current;
    const v = viewRef.current;
    setStopping(false);
    stoppingRef.current = false;
    p.onTurnEnd?.();
    setDoneMark(true);
    if (!p.replay) {
      if (v.errorInTurn) void playNeedsYou();
      else void playDone();
    }
    if (!p.replay && !v.ended) {
      let newest: ChatMessage | undefined;
      for (let i = v.messages.length - 1; i >= 0 && !newest; i--) if (v.messages[i].role === 'assistant') newest = v.messages[i];
      const tips = newest ? splitSuggestions(newest.text, false).tips : [];
      setSuggestions(tips.length > 0 ? tips : followUps(v.messages.length));
    }
  }, [running]);

  // The working clock: seconds since the turn started, and the word that goes with them.
  useEffect(() => {
    if (!running) {
      setClock({ word: 0, secs: 0 });
      return;
    }
    const started = Date.now();
    const timer = setInterval(() => {
      const secs = Math.floor((Date.now() - started) / 1000);
      setClock({ secs, word: Math.floor(secs / WORD_SECONDS) });
    }, 1000);
    return () => clearInterval(timer);
  }, [running]);

  // ------------------------------------------------------------ attention and state word

  const waiting = view.approvals.length > 0;
  const lastAttention = useRef(false);
  useEffect(() => {
    if (lastAttention.current === waiting) return;
    lastAttention.current = waiting;
    propsRef.current.onAttention?.(waiting);
  }, [waiting]);
  useEffect(() => () => propsRef.current.onAttention?.(false), []);

  const stateWord: PaneState = error !== null || view.ended ? 'err' : running ? 'busy' : 'ok';
  useEffect(() => {
    propsRef.current.onState?.(stateWord);
  }, [stateWord]);

  // ------------------------------------------------------------ actions

  const send = useCallback(
    (text: string, pictures: string[]) => {
      if ((text === '' && pictures.length === 0) || viewRef.current.ended) return;
      stopSignals();
      const wasRunning = viewRef.current.running;
      if (!firstSent.current) {
        firstSent.current = true;
        propsRef.current.onFirstUser?.(text === '' ? '（图片）' : text);
      }
      update((v) => {
        const w = noteCliSent(addBubble(v, 'user', text, pictures, wasRunning));
        return wasRunning ? w : setRunning(setTask(w, null), true);
      });
      setSuggestions([]);
      sendMessage(skey, text, pictures).catch((e) => {
        if (!alive.current) return;
        const msg = errorText(e);
        update((v) => {
          const w = dropCliSent(v);
          return addBubble(releasePending(wasRunning ? w : setRunning(w, false)), 'notice', `发送失败：${msg}`);
        });
        setError(msg);
      });
    },
    [skey, update],
  );

  const interrupt = useCallback(() => {
    if (stoppingRef.current) return;
    stoppingRef.current = true;
    setStopping(true);
    interruptSession(skey).catch((e) => {
      console.warn('中断请求没发出去', errorText(e));
      if (!alive.current) return;
      stoppingRef.current = false;
      setStopping(false);
    });
  }, [skey]);

  const onContinue = useCallback(
    (id: number) => {
      if (viewRef.current.ended) return;
      update((v) => noteCliSent(setRunning(setTask(updateBubble(v, id, { resumable: false }), null), true)));
      sendMessage(skey, '继续', []).catch((e) => {
        if (!alive.current) return;
        update((v) => addBubble(setRunning(dropCliSent(v), false), 'notice', `续跑失败：${errorText(e)}`));
      });
    },
    [skey, update],
  );

  const rereadCheckpoints = useCallback(async () => {
    const cps = await checkpointList(skey);
    if (alive.current) update((v) => setCheckpoints(v, cps));
  }, [skey, update]);

  const undoLast = async () => {
    if (undoBusyRef.current) return;
    undoBusyRef.current = true;
    setUndoBusy(true);
    try {
      const message = await checkpointUndo(skey, null);
      if (alive.current) notice(`↩︎ ${message}`);
      await rereadCheckpoints();
    } catch (e) {
      if (alive.current) notice(`撤销失败：${errorText(e)}`);
    } finally {
      undoBusyRef.current = false;
      if (alive.current) setUndoBusy(false);
    }
  };

  const undoTo = useCallback(
    async (n: number) => {
      const message = await checkpointUndo(skey, n);
      if (alive.current) notice(`↩︎ ${message}`);
      await rereadCheckpoints();
    },
    [skey, notice, rereadCheckpoints],
  );

  const onCopy = useCallback(
    async (m: ChatMessage) => {
      const text = m.role === 'tool' ? copyableCommand(m.tool) : splitSuggestions(m.text, false).body || m.text;
      const ok = await copyText(text);
      if (!alive.current) return;
      if (!ok) {
        notice('复制失败：剪贴板没打开');
        return;
      }
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
      setCopiedId(m.id);
      copiedTimer.current = setTimeout(() => {
        copiedTimer.current = null;
        setCopiedId(null);
      }, COPIED_MS);
    },
    [notice],
  );

  const onReport = useCallback(
    async (id: number) => {
      if (reportBusyRef.current) return;
      reportBusyRef.current = true;
      setReportBusy(true);
      try {
        await diagReport();
        if (alive.current) setReportedId(id);
      } catch (e) {
        if (alive.current) notice(`上报没成功：${errorText(e)}`);
      } finally {
        reportBusyRef.current = false;
        if (alive.current) setReportBusy(false);
      }
    },
    [notice],
  );

  const canResume = sessionBackend() === 'native' && !!props.onResume;
  const resume = useCallback(async () => {
    const onResume = propsRef.current.onResume;
    if (!(sessionBackend() === 'native' && onResume) || resumeBusyRef.current) return;
    resumeBusyRef.current = true;
    setResumeBusy(true);
    try {
      await onResume();
    } catch (e) {
      if (alive.current) setError(`续接失败：${errorText(e)}`);
    } finally {
      resumeBusyRef.current = false;
      if (alive.current) setResumeBusy(false);
    }
  }, []);

  const onPreview = useCallback((path: string) => {
    setCkOpen(false);
    setPreviewPath(path);
  }, []);
  const pick = useCallback((text: string) => input.current?.setInput(text), []);
  const closeApproval = useCallback(() => update(dropFirstApproval), [update]);

  const reportState: ReportState = useMemo(() => ({ busy: reportBusy, reportedId }), [reportBusy, reportedId]);

  // ------------------------------------------------------------ scrolling

  const deferredLive = useDeferredValue(view.liveText);
  const liveBody = useMemo(() => splitSuggestions(deferredLive, true).body, [deferredLive]);
  const onScroll = () => {
    const el = body.current;
    if (el) atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < AT_BOTTOM_PX;
  };
  // Keeps the end in view after a change, unless the user scrolled up to read.
  const stick = useCallback(() => {
    const el = body.current;
    if (!el) return;
    if (atBottom.current || el.scrollHeight - el.scrollTop - el.clientHeight < AT_BOTTOM_PX) el.scrollTop = el.scrollHeight;
  }, []);
  useLayoutEffect(stick, [view.messages, running, rawOpen, liveBody, view.liveThinking, stick]);

  // ------------------------------------------------------------ drawing

  const cps: Checkpoint[] = view.checkpoints as Checkpoint[];
  const stats = view.stats;
  const showFigures = stats !== null && !stats.isError;
  const figures = showFigures ? headFigures(stats) : null;
  const badge = showFigures ? costBadge(stats) : null;
  const firstApproval: ApprovalRequest | undefined = view.approvals[0];
  const lastCp = cps[cps.length - 1];

  return (
    <PaneHiddenContext.Provider value={hidden}>
      <div className="chat-wrap" data-skey={skey} style={hidden ? { display: 'none' } : undefined}>
        <div className="chat-head">
          <span className="chat-dot" data-state={stateWord} />
          <span className="chat-head-title">{replay ? '历史回看' : '会话'}</span>
          {replay && <span className="chat-head-tag">只读</span>}
          {running && !replay && view.task && (
            <span className="chat-head-state" data-state={view.task.state} title={view.task.detail || view.task.label}>
              {view.task.label}
            </span>
          )}
          {view.model !== null && <span className="chat-head-sub">{view.model}</span>}
          <div className="chat-head-right">
            {figures && (
              <>
                <span className="chat-stat" title="耗时 / 首字延迟 / 轮数">
                  {figures.time}
                </span>
                <span className="chat-stat" title="token 数是接口报的（精确）。钱是按单价算的（估算），不是账单。">
                  {figures.tokens}
                </span>
              </>
            )}
            {badge && (
              <span className="chat-cost" title={badge.tip}>
                {badge.text}
              </span>
            )}
            {!replay && cps.length > 0 && (
              <button
                type="button"
                className="btn btn-ghost btn-mini"
                disabled={running || undoBusy}
                title={running ? '等它这轮跑完再撤销（模型可能正在写同一个文件）' : `把「${lastCp.label}」改回原样（还有 ${cps.length} 步可退）`}
                onClick={() => void undoLast()}
              >
                ↩︎ 撤销 {undoBusy ? '…' : cps.length}
              </button>
            )}
            {!replay && (
              <button
                type="button"
                className={`btn btn-ghost btn-mini${ckOpen ? ' is-on' : ''}`}
                title={cps.length === 0 ? '看看它改过你哪些文件（现在还没有）' : `看看这 ${cps.length} 步各改了什么，也能退回到其中任意一步之前`}
                onClick={() => {
                  setPreviewPath(null);
                  setCkOpen((o) => !o);
                }}
              >
                改动记录{cps.length > 0 ? ` ${cps.length}` : ''}
              </button>
            )}
            <button type="button" className={`btn btn-ghost btn-mini${rawOpen ? ' is-on' : ''}`} onClick={() => setRawOpen((o) => !o)}>
              事件流 {view.raw.length}
            </button>
            {!replay && (
              <button type="button" className="btn btn-ghost btn-mini" onClick={() => propsRef.current.onRestart?.()}>
                重开
              </button>
            )}
          </div>
        </div>
        {rawOpen && <RawView raw={view.raw} />}
        <div className="chat-body" ref={body} onScroll={onScroll}>
          {view.messages.length === 0 && !running && <EmptyPage daysAway={daysAway} replay={replay} onPick={pick} />}
          {view.messages.length > 0 && (
            <BubbleList
              messages={view.messages}
              scroller={body}
              copiedId={copiedId}
              report={reportState}
              onCopy={onCopy}
              onContinue={onContinue}
              onReport={onReport}
              onPreview={onPreview}
              onResize={stick}
            />
          )}
          {view.liveThinking !== '' && (
            <div className="chat-msg-wrap chat-msg-wrap-thinking">
              <div className="chat-msg chat-msg-thinking chat-live">{view.liveThinking}</div>
            </div>
          )}
          {view.liveText !== '' && (
            <div className="chat-msg-wrap">
              <div className="chat-msg chat-msg-assistant chat-live chat-live-md">
                <MarkdownView text={liveBody} />
              </div>
            </div>
          )}
          {running && <Working waiting={waiting} task={view.task?.label} clock={clock} />}
          {!running && doneMark && (
            <div className="chat-done chat-done-in">
              <img src={slotImage('done')} alt="" draggable={false} />
              <span>答完了</span>
            </div>
          )}
        </div>
        {error !== null && (
          <div className="chat-err">
            <img src={slotImage('error')} alt="" draggable={false} />
            <span className="chat-err-text">{error}</span>
            <button type="button" className="btn btn-ghost btn-mini" onClick={() => propsRef.current.onRestart?.()}>
              重开
            </button>
          </div>
        )}
        {logPath !== null && (
          <div className="chat-logpath" title={logPath}>
            日志：{logPath}
            {view.stderrCount > 0 ? `（stderr ${view.stderrCount} 行）` : ''}
          </div>
        )}
        {suggestions.length > 0 && !running && !replay && !view.ended && <FollowUpBar suggestions={suggestions} onPick={pick} />}
        <SessionInputArea
          handle={input}
          running={running}
          ended={view.ended}
          replay={replay}
          stopping={stopping}
          cli={cli}
          suggestions={suggestions}
          canResume={canResume}
          resumeBusy={resumeBusy}
          send={send}
          interrupt={interrupt}
          resume={() => void resume()}
          reportError={setError}
        />
        {previewPath !== null && <PreviewPanel path={previewPath} reloadKey={view.previewReload} onClose={() => setPreviewPath(null)} />}
        {ckOpen && <CheckpointPanel skey={skey} cps={cps} busy={running} onUndoTo={undoTo} onClose={() => setCkOpen(false)} />}
        {firstApproval && <ApprovalDialog key={firstApproval.id} request={firstApproval} visible={!hidden} onDone={closeApproval} />}
      </div>
    </PaneHiddenContext.Provider>
  );
}

function Working({ waiting, task, clock }: { waiting: boolean; task: string | undefined; clock: { word: number; secs: number } }) {
  const word = waiting ? '等你确认' : task || WORKING_WORDS[clock.word % WORKING_WORDS.length];
  let picture;
  if (waiting) picture = <img className="chat-working-img" src={slotImage('waiting')} alt="" draggable={false} />;
  else if (clock.secs >= SLOW_SECONDS) picture = <img className="chat-working-img" src={slotImage('working_slow')} alt="" draggable={false} />;
  else if (slotChoice('working').kind === 'default')
    picture = <span className="chat-working-cat chat-cat-run" aria-hidden="true" style={{ backgroundImage: `url(${slotImage('working')})` }} />;
  else picture = <img className="chat-working-img" src={slotImage('working')} alt="" draggable={false} />;
  return (
    <div className={`chat-working${waiting ? ' is-waiting' : ''}`}>
      {picture}
      <span className="chat-working-word chat-work-word">{word}</span>
      <span className="chat-working-sec">{clock.secs}s</span>
    </div>
  );
}

// Drawn again only when a record arrives, not at every streamed piece.
const RawView = memo(function RawView({ raw }: { raw: SessionView['raw'] }) {
  return (
    <div className="chat-raw">
      <div className="chat-raw-hint">原始事件（未加工）。认出的事件已在下方渲染成气泡， 这里能看出「还有哪些事件我没处理」。</div>
      {raw.length === 0 ? (
        <div className="chat-raw-empty">还没有事件</div>
      ) : (
        raw.map((r, i) => (
          <div className="chat-raw-row" key={i}>
            <span className="chat-raw-t">{(Number(r.t_ms) / 1000).toFixed(2)}s</span>
            <span className="chat-raw-k" data-kind={r.kind}>
              {r.sub ? `${r.kind}/${r.sub}` : r.kind}
            </span>
            <span className="chat-raw-v">{JSON.stringify(r.raw) ?? ''}</span>
          </div>
        ))
      )}
    </div>
  );
});
