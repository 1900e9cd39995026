// The working area of the main screen: one tab per conversation, one session pane per tab, and the
// history sidebar at the left.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import {
  agentResume, errorText, historyList, historyRename, invokeCommand, sessionBackend, slotImage, startSession,
  useImageSlots, type SessionBackend,
} from '../bridge';
import { PaneHiddenContext } from '../preview/useSidePanelEscape';
import { SessionPane, type PaneState } from '../session';
import { HistorySidebar } from './HistorySidebar';
import { keyAfterClose, tabTitle, type OpenTab } from './tabs';
import './chat.css';

const TITLE_RECHECK_MS = 3000;

// Stops a session through the back end it was started under.
function stopSessionOn(backend: SessionBackend, key: string): Promise<unknown> {
  return invokeCommand(backend === 'cli' ? 'session_stop' : 'agent_stop', { key });
}

interface PaneCallbacks {
  onFirstUser: () => void;
  onTurnEnd: () => void;
  onRestart: () => void;
  onResume: () => Promise<void>;
  onAttention: (flag: boolean) => void;
  onState: (state: PaneState) => void;
}

export function ChatRoot() {
  useImageSlots();
  const [tabs, setTabsState] = useState<OpenTab[]>([]);
  const [activeKey, setActiveKey] = useState<string | null>(null);
  const [creating, setCreatingState] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sidebarShown, setSidebarShown] = useState(true);
  const [sidebarGen, setSidebarGen] = useState(0);
  const [attention, setAttention] = useState<Record<string, boolean>>({});
  const [paneState, setPaneState] = useState<Record<string, PaneState>>({});
  const [renameKey, setRenameKeyState] = useState<string | null>(null);
  const [renameText, setRenameText] = useState('');

  // Mirrors for the asynchronous paths, which must see the latest values.
  const tabsRef = useRef<OpenTab[]>([]);
  const alive = useRef(true);
  const creatingRef = useRef(false);
  const started = useRef(false);
  const turnEnded = useRef(new Set<string>());
  const renaming = useRef<string | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const callbacks = useRef(new Map<string, PaneCallbacks>());

  const setTabs = useCallback((f: (t: OpenTab[]) => OpenTab[]) => {
    tabsRef.current = f(tabsRef.current);
    setTabsState(tabsRef.current);
  }, []);
  const setCreating = (v: boolean) => {
    creatingRef.current = v;
    setCreatingState(v);
  };
  const setRenameKey = (key: string | null) => {
    renaming.current = key;
    setRenameKeyState(key);
  };
  const bumpSidebar = useCallback(() => setSidebarGen((g) => g + 1), []);

  const newSession = useCallback(async () => {
    if (creatingRef.current) return;
    setCreating(true);
    setError(null);
    const backend = sessionBackend();
    try {
      const key = await startSession();
      if (!alive.current) {
        stopSessionOn(backend, key).catch(() => {});
        return;
      }
      setTabs((ts) => [...ts, { key, title: '新会话', backend }]);
      setActiveKey(key);
      bumpSidebar();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setCreating(false);
    }
  }, [bumpSidebar, setTabs]);

  const refreshTitles = useCallback(async () => {
    try {
      const items = await historyList('active');
      if (!alive.current) return;
      const titles = new Map((items ?? []).map((i) => [i.key, i.title]));
      setTabs((ts) => ts.map((t) => {
        const title = titles.get(t.key);
        return title !== undefined && title !== t.title ? { ...t, title } : t;
      }));
    } catch {
      // titles catch up at the next turn end
    }
  }, [setTabs]);

  // Created: the first session starts at once. Discarded (a settings change): every live tab's
  // session is stopped through the back end it runs under, and a start still under way is stopped
  // when it answers.
  useEffect(() => {
    alive.current = true;
    if (!started.current) {
      started.current = true;
      void newSession();
    }
    const pending = timers.current;
    return () => {
      alive.current = false;
      for (const t of pending) clearTimeout(t);
      pending.clear();
      for (const tab of tabsRef.current) if (!tab.replay) stopSessionOn(tab.backend, tab.key).catch(() => {});
    };
  }, [newSession]);

  const closeTab = useCallback((key: string) => {
    const index = tabsRef.current.findIndex((t) => t.key === key);
    if (index < 0) return;
    const tab = tabsRef.current[index];
    if (!tab.replay) {
      stopSessionOn(tab.backend, key).catch(() => {});
      bumpSidebar();
    }
    setTabs((ts) => ts.filter((t) => t.key !== key));
    callbacks.current.delete(key);
    setAttention((a) => ({ ...a, [key]: false }));
    setActiveKey((active) => (active === key ? keyAfterClose(tabsRef.current, index) : active));
  }, [bumpSidebar, setTabs]);

  const restartTab = useCallback(async (key: string) => {
    const tab = tabsRef.current.find((t) => t.key === key);
    if (!tab) return;
    await stopSessionOn(tab.backend, key).catch(() => {});
    const backend = sessionBackend();
    try {
      const fresh = await startSession();
      if (!alive.current) {
        stopSessionOn(backend, fresh).catch(() => {});
        return;
      }
      setTabs((ts) => ts.map((t) => (t.key === key ? { key: fresh, title: '新会话', backend } : t)));
      setActiveKey((active) => (active === key ? fresh : active));
      bumpSidebar();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  }, [bumpSidebar, setTabs]);

  // A resumed session is an agent session under either back end: agent_stop ends it.
  const resumeTab = useCallback(async (key: string) => {
    try {
      await agentResume(key);
    } catch (e) {
      throw errorText(e);
    }
    setTabs((ts) => ts.map((t) => (t.key === key ? { key, title: t.title, backend: 'native' } : t)));
    bumpSidebar();
  }, [bumpSidebar, setTabs]);

  const openFromHistory = useCallback((key: string, title: string) => {
    if (!tabsRef.current.some((t) => t.key === key)) {
      setTabs((ts) => [...ts, { key, title: tabTitle(title) || '历史会话', replay: true, backend: 'native' }]);
    }
    setActiveKey(key);
  }, [setTabs]);

  // One stable set of callbacks per key, so a pane's effects do not re-run at every render here.
  const callbacksFor = (key: string): PaneCallbacks => {
    let cb = callbacks.current.get(key);
    if (!cb) {
      cb = {
        onFirstUser: () => {
          void refreshTitles();
          const t = setTimeout(() => {
            timers.current.delete(t);
            void refreshTitles();
          }, TITLE_RECHECK_MS);
          timers.current.add(t);
        },
        onTurnEnd: () => {
          if (!turnEnded.current.has(key)) {
            turnEnded.current.add(key);
            bumpSidebar();
          }
          void refreshTitles();
        },
        onRestart: () => void restartTab(key),
        onResume: () => resumeTab(key),
        onAttention: (flag) => setAttention((a) => (a[key] === flag ? a : { ...a, [key]: flag })),
        onState: (state) => setPaneState((s) => (s[key] === state ? s : { ...s, [key]: state })),
      };
      callbacks.current.set(key, cb);
    }
    return cb;
  };

  const statusOf = useCallback(
    (key: string): string | undefined => (attention[key] ? 'wait' : paneState[key]),
    [attention, paneState],
  );

  const startRename = (tab: OpenTab) => {
    setRenameKey(tab.key);
    setRenameText(tab.title);
  };
  const commitRename = () => {
    const key = renaming.current;
    if (key === null) return;
    const text = renameText.trim();
    setRenameKey(null);
    if (!text) return;
    setTabs((ts) => ts.map((t) => (t.key === key ? { ...t, title: tabTitle(text) } : t)));
    historyRename(key, text).then(() => alive.current && bumpSidebar(), () => {});
  };
  const onRenameKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      commitRename();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      setRenameKey(null);
    }
  };

  const openKeys = useMemo(() => tabs.map((t) => t.key), [tabs]);

  return (
    <div className="chat-root" data-sidebar={sidebarShown ? 'shown' : 'folded'}>
      {sidebarShown ? (
        <HistorySidebar key={sidebarGen} openKeys={openKeys} activeKey={activeKey} statusOf={statusOf}
          onOpen={openFromHistory} onClose={() => setSidebarShown(false)} />
      ) : (
        <button type="button" className="sl-reopen" title="展开会话历史" onClick={() => setSidebarShown(true)}>»</button>
      )}
      <div className="chat-main">
        <div className="tabs">
          {tabs.map((tab) => {
            const attn = !!attention[tab.key];
            const cls = ['tab', tab.key === activeKey && 'is-active', attn && 'has-attn'].filter(Boolean).join(' ');
            const stop = (e: MouseEvent) => e.stopPropagation();
            return (
              <div key={tab.key} className={cls} data-key={tab.key}
                title={attn ? `${tab.title} —— 有操作等你确认` : `${tab.title}\n（双击改名）`}
                onClick={() => setActiveKey(tab.key)}
                onDoubleClick={() => startRename(tab)}
                onMouseDown={(e) => {
                  if (e.button === 1) e.preventDefault();
                }}
                onAuxClick={(e) => {
                  if (e.button !== 1) return;
                  e.preventDefault();
                  closeTab(tab.key);
                }}>
                <span className="tab-dot" data-state={statusOf(tab.key) ?? 'idle'} data-replay={tab.replay ? '1' : undefined} />
                {renameKey === tab.key ? (
                  <input className="tab-rename" autoFocus value={renameText} onClick={stop} onDoubleClick={stop}
                    onChange={(e) => setRenameText(e.target.value)} onKeyDown={onRenameKey} onBlur={commitRename} />
                ) : (
                  <span className="tab-title">{tab.title}</span>
                )}
                {attn && <span className="tab-attn" title="有操作等你确认">!</span>}
                <button type="button" className="tab-x" title={tab.replay ? '关掉这块回看' : '关闭这个会话'}
                  onClick={(e) => {
                    e.stopPropagation();
                    closeTab(tab.key);
                  }}
                  onDoubleClick={stop}>×</button>
              </div>
            );
          })}
          <button type="button" className="tab-new" title="新建会话" disabled={creating}
            onClick={() => void newSession()}>{creating ? '…' : '+'}</button>
        </div>
        {error && <div className="chat-err">{error}</div>}
        <div className="chat-panes">
          {tabs.length === 0 && !creating && (
            <div className="chat-root-empty">
              <img className="chat-root-empty-cat" data-slot="empty_cat" src={slotImage('empty_cat')} alt="" draggable={false} />
              <div className="chat-root-empty-title">没有打开的会话</div>
              <div className="chat-root-empty-line">点上面的「+」新建一个。</div>
            </div>
          )}
          {tabs.map((tab) => {
            const hidden = tab.key !== activeKey;
            const cb = callbacksFor(tab.key);
            return (
              <PaneHiddenContext.Provider key={tab.key} value={hidden}>
                <SessionPane skey={tab.key} hidden={hidden} replay={!!tab.replay} {...cb} />
              </PaneHiddenContext.Provider>
            );
          })}
        </div>
      </div>
    </div>
  );
}
