// The logged sessions of the three history buckets, with their actions. Re-created by the chat root
// whenever its sidebar generation rises, so every creation starts from fresh lists.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { errorText, historyList, historyMove, historyPurge, historyRename, type HistoryBucket, type HistoryItem } from '../bridge';
import { relativeTime, rowDotTip } from './tabs';

export interface HistorySidebarProps {
  openKeys: string[];
  activeKey: string | null;
  statusOf: (key: string) => string | undefined;
  onOpen: (key: string, title: string) => void;
  onClose: () => void;
}

interface RowProps {
  item: HistoryItem;
  bucket: HistoryBucket;
  open: boolean;
  active: boolean;
  dot: string | undefined;
  renaming: boolean;
  renameText: string;
  askingPurge: boolean;
  onRenameStart: () => void;
  onRenameText: (t: string) => void;
  onRenameCommit: () => void;
  onRenameCancel: () => void;
  onMove: (to: HistoryBucket) => void;
  onAskPurge: () => void;
  onPurge: () => void;
  onOpen: () => void;
}

function Act({ label, tip, cls, onClick }: { label: string; tip: string; cls?: string; onClick: () => void }) {
  return (
    <button type="button" className={cls ? `sl-act ${cls}` : 'sl-act'} title={tip}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}>{label}</button>
  );
}

export function HistoryRow(p: RowProps) {
  const cls = ['sl-row', p.open && 'is-open', p.active && 'is-active'].filter(Boolean).join(' ');
  if (p.renaming) {
    const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        p.onRenameCommit();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        p.onRenameCancel();
      }
    };
    return (
      <div className={cls} data-key={p.item.key}>
        <input className="sl-rename" autoFocus value={p.renameText} onChange={(e) => p.onRenameText(e.target.value)}
          onKeyDown={onKey} onBlur={p.onRenameCommit} />
      </div>
    );
  }
  let actions;
  if (p.bucket === 'trash') {
    actions = p.askingPurge
      ? <Act label="确认删除" tip="真的删掉，找不回来" cls="sl-act-danger" onClick={p.onPurge} />
      : (
        <>
          <Act label="恢复" tip="恢复：放回进行中的列表" onClick={() => p.onMove('active')} />
          <Act label="彻底删" tip="彻底删除，不可恢复" cls="sl-act-danger" onClick={p.onAskPurge} />
        </>
      );
  } else {
    actions = (
      <>
        <Act label="改" tip="改名" onClick={p.onRenameStart} />
        {p.bucket === 'active'
          ? <Act label="归档" tip="归档：从列表收起来，记录一个字都不动" onClick={() => p.onMove('archived')} />
          : <Act label="取出" tip="取消归档：放回进行中的列表" onClick={() => p.onMove('active')} />}
        <Act label="删除" tip="删除：移进回收站，还能恢复" cls="sl-act-warn" onClick={() => p.onMove('trash')} />
      </>
    );
  }
  return (
    <div className={cls} data-key={p.item.key}>
      <button type="button" className="sl-main" title={p.item.key} disabled={p.bucket === 'trash'} onClick={p.onOpen}>
        <span className="sl-dot" data-state={p.dot ?? 'idle'} title={rowDotTip(p.dot, p.item.custom)} />
        <span className="sl-title">{p.item.title}</span>
        <span className="sl-time">{relativeTime(p.item.updated_ms)}</span>
      </button>
      <span className="sl-acts">{actions}</span>
    </div>
  );
}

type Lists = Record<HistoryBucket, HistoryItem[]>;
const BUCKETS: HistoryBucket[] = ['active', 'archived', 'trash'];

export function HistorySidebar({ openKeys, activeKey, statusOf, onOpen, onClose }: HistorySidebarProps) {
  const [lists, setLists] = useState<Lists>({ active: [], archived: [], trash: [] });
  const [trashOpen, setTrashOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [renameKey, setRenameKeyState] = useState<string | null>(null);
  const [renameText, setRenameText] = useState('');
  // Enter and the blur that follows when the box goes away must commit once.
  const renaming = useRef<string | null>(null);
  const setRenameKey = (key: string | null) => {
    renaming.current = key;
    setRenameKeyState(key);
  };
  const [purgeKey, setPurgeKey] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    try {
      const [active, archived, trash] = await Promise.all(BUCKETS.map((b) => historyList(b)));
      setLists({ active: active ?? [], archived: archived ?? [], trash: trash ?? [] });
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  // A failed action shows its message and leaves the lists as they are.
  const act = (op: () => Promise<unknown>) => {
    op().then(() => refresh(), (e) => setError(errorText(e)));
  };

  const commitRename = () => {
    const key = renaming.current;
    if (key === null) return;
    const text = renameText.trim();
    setRenameKey(null);
    // An empty title drops the user's own, so the derived one shows again.
    act(() => historyRename(key, text));
  };

  const rows = (bucket: HistoryBucket) =>
    lists[bucket].map((item) => (
      <HistoryRow key={item.key} item={item} bucket={bucket} open={openKeys.includes(item.key)}
        active={item.key === activeKey} dot={statusOf(item.key)}
        renaming={renameKey === item.key} renameText={renameText} askingPurge={purgeKey === item.key}
        onRenameStart={() => {
          setRenameKey(item.key);
          setRenameText(item.title);
        }}
        onRenameText={setRenameText} onRenameCommit={commitRename} onRenameCancel={() => setRenameKey(null)}
        onMove={(to) => act(() => historyMove(item.key, to))}
        onAskPurge={() => setPurgeKey(item.key)}
        onPurge={() => {
          setPurgeKey(null);
          act(() => historyPurge(item.key));
        }}
        onOpen={() => onOpen(item.key, item.title)} />
    ));

  const group = (bucket: HistoryBucket, name: string, empty: string) => (
    <div className="sl-group" data-bucket={bucket}>
      <div className="sl-group-head">
        <span className="sl-group-name">{name}</span>
        <span className="sl-count">{lists[bucket].length}</span>
      </div>
      {lists[bucket].length ? rows(bucket) : <div className="sl-empty">{empty}</div>}
    </div>
  );

  return (
    <div className="sl">
      <div className="sl-head">
        <span className="sl-head-title">会话历史</span>
        <button type="button" className="sl-head-btn" title="刷新" onClick={() => void refresh()}>刷新</button>
        <button type="button" className="sl-head-btn" title="收起侧栏" onClick={onClose}>«</button>
      </div>
      {error && <div className="sl-err">{error}</div>}
      <div className="sl-scroll">
        {group('active', '进行中', '还没有会话')}
        {group('archived', '已归档', '没有归档的会话')}
        <div className="sl-group" data-bucket="trash">
          <button type="button" className="sl-group-head sl-trash-toggle" onClick={() => setTrashOpen((o) => !o)}>
            <span className="sl-group-name">回收站</span>
            <span className="sl-count">{lists.trash.length}</span>
            <span className="sl-caret">{trashOpen ? '▾' : '▸'}</span>
          </button>
          {trashOpen && (lists.trash.length ? rows('trash') : <div className="sl-empty">回收站是空的</div>)}
        </div>
      </div>
    </div>
  );
}
