// The service panels of the settings card: skills, MCP, phone remote, diagnostics, updates and
// rollback. Each reads its state when the card is shown, shows one status line, and shows the
// outcome of its last action in place of that line. None touches the form's fields.
import { QRCodeSVG } from 'qrcode.react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import {
  diagOpenDir,
  diagReport,
  diagSnapshot,
  errorText,
  mcpConfig,
  mcpOpenConfig,
  mcpTest,
  remoteConfigSet,
  remoteProvision,
  remoteStatus,
  shortVersion,
  skillsOpenDir,
  skillsStatus,
  skillsSync,
  updateClearRollbackHold,
  updateRollbackHolds,
  updateRollbackStart,
  updateRollbackTargets,
  type DiagSnapshot,
  type HoldEntry,
  type McpConfigView,
  type RemoteStatus,
  type RollbackTarget,
} from '../bridge';

export const REMOTE_POLL_MS = 5000;

function Panel(props: { tab: 'st-cap' | 'st-misc'; name: string; title: string; className?: string; children: ReactNode }) {
  return (
    <div className={`field ${props.tab}${props.className ? ` ${props.className}` : ''}`} data-panel={props.name}>
      <span className="field-label">{props.title}</span>
      {props.children}
    </div>
  );
}

// Runs a panel action; a failure's text (behind an optional prefix) becomes the panel's message.
async function attempt(setMsg: (m: string) => void, action: () => Promise<void>, prefix = ''): Promise<void> {
  try {
    await action();
  } catch (e) {
    setMsg(prefix + errorText(e));
  }
}

export function SkillsPanel() {
  const [state, setState] = useState<{ ver: unknown; count: number } | null>(null);
  const [msg, setMsg] = useState('');
  const [syncing, setSyncing] = useState(false);

  const read = useCallback(
    () =>
      skillsStatus().then(
        (a) => setState({ ver: a?.ver, count: typeof a?.count === 'number' ? a.count : 0 }),
        () => {},
      ),
    [],
  );
  useEffect(() => {
    void read();
  }, [read]);

  const status =
    msg || (!state ? '读取中…' : state.count > 0 ? `已装 v${String(state.ver)}，${state.count} 个文件` : '还没有装技能');

  const sync = async () => {
    setSyncing(true);
    setMsg('');
    await attempt(setMsg, async () => {
      const r = await skillsSync();
      setMsg(r?.installed ? `已更新到 v${String(r.ver)}（${r.count} 个文件）` : '已经是最新的');
      await read();
    });
    setSyncing(false);
  };

  return (
    <Panel tab="st-cap" name="skills" title="技能包（它天生会的那些本事）">
      <div className="field-with-btn">
        <span className="panel-status">{status}</span>
        <button type="button" className="btn btn-ghost btn-mini" disabled={syncing} onClick={() => void sync()}>
          {syncing ? '检查中…' : '检查更新'}
        </button>
        <button type="button" className="btn btn-ghost btn-mini" onClick={() => void attempt(setMsg, () => skillsOpenDir().then(() => {}))}>
          打开文件夹
        </button>
      </div>
      <p className="muted small">
        老师发下来的技能（写作模板、话术、检查清单……）会自动同步到这里， 每个会话开始时它们会被告诉模型。技能就是普通文本文件，你可以打开看、也可以改。
        <b>开着客户端就能收到更新</b>，不用重装。
      </p>
    </Panel>
  );
}

interface McpResult {
  name?: unknown;
  ok?: unknown;
  tools?: unknown;
  error?: unknown;
}

// The lines of an mcp_test answer.
export function mcpTestLines(report: { results?: unknown[]; problems?: unknown[] } | null | undefined): string {
  const lines: string[] = [];
  for (const r of (report?.results ?? []) as McpResult[]) {
    if (r?.ok === true) lines.push(`✅ ${String(r.name)}：正常（${String(r.tools)} 个工具）`);
    else lines.push(`❌ ${String(r?.name)}：${String(r?.error ?? '')}`);
  }
  for (const p of report?.problems ?? []) lines.push(`⚠️ ${String(p)}`);
  return lines.length > 0 ? lines.join('\n') : '还没有配任何 MCP 服务（点「打开配置」加一个）';
}

export function McpPanel() {
  const [config, setConfig] = useState<McpConfigView | null>(null);
  const [msg, setMsg] = useState('');
  const [testing, setTesting] = useState(false);

  const read = useCallback(() => mcpConfig().then(setConfig, () => {}), []);
  useEffect(() => {
    void read();
  }, [read]);

  const servers = Array.isArray(config?.servers) ? config.servers : [];
  const status =
    msg ||
    (!config
      ? '读取中…'
      : servers.length > 0
        ? `已配 ${servers.length} 个：${servers.map((s) => String(s?.name)).join('、')}`
        : '还没有配');

  const test = async () => {
    setTesting(true);
    setMsg('');
    await attempt(setMsg, async () => {
      setMsg(mcpTestLines(await mcpTest()));
      await read();
    });
    setTesting(false);
  };

  const open = () =>
    attempt(setMsg, async () => {
      await mcpOpenConfig();
      setMsg('配置文件已打开，改完保存，下一条消息就生效');
    });

  return (
    <Panel tab="st-cap" name="mcp" title="外部工具（MCP：接别的软件）">
      <div className="field-with-btn">
        <span className="panel-status panel-lines">{status}</span>
        <button type="button" className="btn btn-ghost btn-mini" disabled={testing} onClick={() => void test()}>
          {testing ? '试中…' : '试一试'}
        </button>
        <button type="button" className="btn btn-ghost btn-mini" onClick={() => void open()}>
          打开配置
        </button>
      </div>
      <p className="muted small">
        MCP 是给模型**额外**接工具的方式（读数据库、开浏览器、查内部系统……）。 在配置文件里写清要跑哪个程序就行。谨慎、标准档下
        <b>每次用它都会先问你一句</b>—— 这些工具是第三方写的，能做什么我们预先不知道；全权档按你选的直接跑。 改完配置
        <b>下一条消息就生效</b>，不用重启。
      </p>
    </Panel>
  );
}

// "https://host" of the relay address followed by "/remote/", or null when it does not parse.
export function remotePage(relay: string): string | null {
  try {
    const origin = new URL(relay.trim()).origin;
    return origin && origin !== 'null' ? `${origin}/remote/` : null;
  } catch {
    return null;
  }
}

export function defaultRelay(serviceHost: string): string {
  return serviceHost ? `https://${serviceHost}/relay` : '';
}

export function RemotePanel({ serviceHost }: { serviceHost: string }) {
  const [on, setOn] = useState(false);
  const [relay, setRelay] = useState(() => defaultRelay(serviceHost));
  const [token, setToken] = useState('');
  const [status, setStatus] = useState<RemoteStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState('');
  const [phoneUrl, setPhoneUrl] = useState('');
  // The poll fills the address only while the user has not typed in it since the card opened or
  // the last save, and never while it has the focus.
  const relayTouched = useRef(false);
  const relayFocused = useRef(false);

  useEffect(() => {
    if (!relayTouched.current) setRelay((r) => r || defaultRelay(serviceHost));
  }, [serviceHost]);

  useEffect(() => {
    let shown = true;
    const poll = () =>
      remoteStatus().then(
        (s) => {
          if (!shown || !s) return;
          setStatus(s);
          setOn(s.enabled === true);
          if (typeof s.relay === 'string' && s.relay !== '' && !relayTouched.current && !relayFocused.current)
            setRelay(s.relay);
        },
        () => {},
      );
    void poll();
    const timer = setInterval(() => void poll(), REMOTE_POLL_MS);
    return () => {
      shown = false;
      clearInterval(timer);
    };
  }, []);

  const saveRemote = async (value?: boolean) => {
    setBusy(true);
    setMsg('');
    await attempt(setMsg, async () => {
      const s = await remoteConfigSet(value ?? on, relay.trim(), token.trim());
      setStatus(s);
      setOn(s?.enabled === true);
      setToken('');
      relayTouched.current = false;
      setMsg(s?.enabled ? (s.has_token ? '已开启' : '还差电脑令牌：填进来再存一次，不然连不上中继') : '已关闭');
    });
    setBusy(false);
  };

  const provision = async () => {
    setBusy(true);
    setMsg('');
    await attempt(
      setMsg,
      async () => {
        const r = await remoteProvision();
        setPhoneUrl(typeof r?.phoneUrl === 'string' ? r.phoneUrl : '');
        setOn(true);
        setMsg('已开通。手机扫下面的码就能连上这台电脑。');
      },
      '开通失败：',
    );
    setBusy(false);
  };

  const page = remotePage(relay);
  return (
    <Panel tab="st-cap" name="remote" title="手机遥控（用手机使唤这台电脑）" className="remote-panel">
      <label className="remote-switch">
        <input
          type="checkbox"
          checked={on}
          disabled={busy}
          onChange={(e) => {
            setOn(e.target.checked);
            void saveRemote(e.target.checked);
          }}
        />
        <span>允许手机遥控这台电脑</span>
      </label>
      <p className="muted small">开了以后，手机浏览器能看会话、发消息、点「允许 / 拒绝」。关掉就立刻断开。</p>
      <div className="field-with-btn">
        <button type="button" className="btn btn-ghost btn-mini" disabled={busy} onClick={() => void provision()}>
          {busy ? '开通中…' : '生成手机遥控二维码'}
        </button>
      </div>
      {phoneUrl !== '' && (
        <div className="remote-qr">
          <QRCodeSVG value={phoneUrl} size={170} bgColor="#ffffff" fgColor="#000000" marginSize={3} />
          <div className="remote-url selectable">{phoneUrl}</div>
        </div>
      )}
      <label className="field">
        <span className="field-label">中继地址</span>
        <input
          type="text"
          className="remote-relay"
          placeholder="https://example.com/relay"
          spellCheck={false}
          value={relay}
          onFocus={() => {
            relayFocused.current = true;
          }}
          onBlur={() => {
            relayFocused.current = false;
          }}
          onChange={(e) => {
            relayTouched.current = true;
            setRelay(e.target.value);
          }}
        />
      </label>
      <label className="field">
        <span className="field-label">电脑令牌</span>
        <input
          type="password"
          className="remote-token"
          autoComplete="off"
          placeholder={status?.has_token ? '已经填过（不改就留空）' : '中继给的电脑令牌'}
          value={token}
          onChange={(e) => setToken(e.target.value)}
        />
      </label>
      <div className="field-with-btn remote-row">
        <button type="button" className="btn btn-ghost btn-mini" disabled={busy} onClick={() => void saveRemote()}>
          {busy ? '保存中…' : '保存'}
        </button>
        {status && (
          <span className="panel-status">
            {status.enabled && status.online ? (
              <span className="test-ok">中继已连上</span>
            ) : status.enabled ? (
              '开着，但还没连上中继'
            ) : (
              '已关闭'
            )}
            {status.last_error ? ` · ${status.last_error}` : ''}
          </span>
        )}
        {msg !== '' && <span className="panel-status remote-msg">{msg}</span>}
      </div>
      <p className="muted small">
        手机上打开 <b>{page ?? '中继所在站点的 /remote/'}</b>
        ，用手机令牌（跟这里的电脑令牌不是同一把）打开一次就记住了。 手机只开放了：看会话、发消息、停止、审批、改会话名。
      </p>
    </Panel>
  );
}

// The lines of the diagnostics box.
export function diagLines(s: DiagSnapshot): string[] {
  const dash = (v: unknown) => (typeof v === 'string' && v !== '' ? v : '—');
  const errors = Array.isArray(s.errors) ? s.errors.map(String) : [];
  const diag = Array.isArray(s.diag) ? s.diag.map(String) : [];
  const c = s.config ?? {};
  return [
    `版本 ${shortVersion(s.version ?? '')} · 源码 ${s.git_sha ?? ''}（${s.flavor ?? ''}） · ${s.os ?? ''}/${s.arch ?? ''}`,
    `模型 ${dash(c.model)} · 地址 ${dash(c.base_host)} · 协议 ${dash(c.api_format)} · 钥匙 ${c.has_key ? '已填' : '没填'}`,
    '',
    errors.length > 0 ? '── 最近出错 ──' : '── 最近没有出错记录 ──',
    ...errors,
    '',
    diag.length > 0 ? '── 诊断日志 ──' : '── 诊断日志为空（还没出过错）──',
    ...diag,
  ];
}

export function DiagPanel() {
  const [snap, setSnap] = useState<DiagSnapshot | null>(null);
  const [busy, setBusy] = useState<'none' | 'read' | 'send'>('none');
  const [msg, setMsg] = useState('');

  const status =
    msg ||
    (snap
      ? `v${shortVersion(snap.version ?? '')} · 最近出错 ${Array.isArray(snap.errors) ? snap.errors.length : 0} 条 · ${
          Array.isArray(snap.sessions) ? snap.sessions.length : 0
        } 个会话`
      : '出现问题的时候，把这里的东西发给老师，比自己描述快得多。');

  const read = async () => {
    setBusy('read');
    setMsg('');
    await attempt(setMsg, async () => setSnap(await diagSnapshot()), '读不到日志：');
    setBusy('none');
  };
  const send = async () => {
    setBusy('send');
    setMsg('正在上报…');
    await attempt(setMsg, async () => setMsg(String(await diagReport())), '没发出去：');
    setBusy('none');
  };

  return (
    <Panel tab="st-misc" name="diag" title="运行日志">
      <div className="field-with-btn diag-row">
        <span className="panel-status">{status}</span>
        <button type="button" className="btn btn-ghost btn-mini" disabled={busy !== 'none'} onClick={() => void read()}>
          {busy === 'read' ? '读中…' : snap ? '刷新' : '查看'}
        </button>
        <button type="button" className="btn btn-ghost btn-mini" onClick={() => void attempt(setMsg, () => diagOpenDir().then(() => {}))}>
          打开文件夹
        </button>
        <button type="button" className="btn btn-ghost btn-mini" disabled={busy !== 'none'} onClick={() => void send()}>
          {busy === 'send' ? '发送中…' : '上报给老师'}
        </button>
      </div>
      {snap && <pre className="diag-box">{diagLines(snap).join('\n')}</pre>}
      <p className="muted small">
        上报只发上面这些：版本、系统、错误行和模型地址，<b>不发你聊天的内容</b>。 想看全部原始记录，点「打开文件夹」。
      </p>
    </Panel>
  );
}

export function UpdatesPanel() {
  const [targets, setTargets] = useState<RollbackTarget[] | null>(null);
  const [holds, setHolds] = useState<HoldEntry[]>([]);
  const [restarting, setRestarting] = useState(false);
  const [msg, setMsg] = useState('');
  const [confirm, setConfirm] = useState<string | null>(null);

  useEffect(() => {
    updateRollbackTargets().then(
      (t) => setTargets(Array.isArray(t) ? t : []),
      () => setTargets([]),
    );
    updateRollbackHolds().then(
      (h) => setHolds(Array.isArray(h) ? h : []),
      () => setHolds([]),
    );
  }, []);

  const newest = targets && targets.length > 0 ? targets[0].version : null;
  let status: string;
  if (restarting) status = msg || '正在重启…';
  else if (msg) status = msg;
  else if (targets === null) status = '读取中…';
  else if (newest === null) status = '暂无可回退版本';
  else if (confirm !== null) status = `确定回到 v${shortVersion(confirm)}？点了会立刻重启`;
  else status = `可以回到 v${shortVersion(newest)}（升级前的备份）`;

  const restart = async (version: string) => {
    setRestarting(true);
    setMsg(`正在重启到 v${shortVersion(version)}…`);
    await attempt(setMsg, async () => {
      await updateRollbackStart(version);
      setMsg('没退成 —— 稍等几秒再点一次，或重新打开 Velmo 看看');
    });
    setConfirm(null);
    setRestarting(false);
  };

  const allow = (version: string) => {
    setMsg('');
    void attempt(setMsg, async () => {
      await updateClearRollbackHold(version);
      setHolds((hs) => hs.filter((h) => h.version !== version));
    });
  };

  return (
    <Panel tab="st-misc" name="updates" title="更新与恢复">
      <div className="field-with-btn">
        <span className="panel-status">{status}</span>
        {confirm === null ? (
          <button type="button" className="btn btn-ghost btn-mini" disabled={restarting || newest === null} onClick={() => setConfirm(newest)}>
            回到上一版
          </button>
        ) : (
          <>
            <button type="button" className="btn btn-ghost btn-mini" disabled={restarting} onClick={() => setConfirm(null)}>
              取消
            </button>
            <button type="button" className="btn btn-primary btn-mini" disabled={restarting} onClick={() => void restart(confirm)}>
              {restarting ? '重启中…' : '确定'}
            </button>
          </>
        )}
      </div>
      <p className="muted small">
        新版能打开、但用着不对劲（卡、闪、某个功能坏了）时，用这里退回去。 点下去 Velmo 会退出，装回旧版再自己打开；
        <b>现在这一版会留在本机</b>，方便以后查原因，不会直接删掉。
      </p>
      {holds.map((h) => (
        <div className="field-with-btn settings-hold" key={h.version}>
          <span className="panel-status">
            已暂缓 v{shortVersion(h.version)}（你手动退回到 v{shortVersion(h.rolledBackTo ?? '')}，暂不再提示升级）
          </span>
          <button type="button" className="btn btn-ghost btn-mini" onClick={() => allow(h.version)}>
            允许再提示
          </button>
        </div>
      ))}
    </Panel>
  );
}
