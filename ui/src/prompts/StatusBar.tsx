// The bar at the top of the main screen: product, endpoint, and whether the endpoint answers. The
// endpoint is probed again and again: 60 s after a probe that reached it, 15 s after one that did
// not, counted from the end of the probe; focusing the window and "⟳" probe at once besides,
// without touching the loop's timer.
import { useEffect, useRef, useState } from 'react';
import { pingGateway, slotImage, urlHost, useImageSlots, useProductName, type Settings } from '../bridge';
import './prompts.css';

export const PROBE_OK_INTERVAL_MS = 60000;
export const PROBE_FAIL_INTERVAL_MS = 15000;

type ProbeState = { kind: 'unchecked' } | { kind: 'checking' } | { kind: 'done'; ok: boolean; msg: string };

async function probeOnce(baseUrl: string): Promise<{ ok: boolean; msg: string }> {
  try {
    const a = await pingGateway(baseUrl);
    if (!a || typeof a.ok !== 'boolean') return { ok: false, msg: '探测失败' };
    return { ok: a.ok, msg: typeof a.msg === 'string' ? a.msg : '' };
  } catch {
    return { ok: false, msg: '探测失败' };
  }
}

export function StatusBar({ settings }: { settings: Settings | null | undefined }) {
  useImageSlots();
  const product = useProductName();
  const baseUrl = settings?.baseUrl ?? '';
  const [state, setState] = useState<ProbeState>({ kind: 'unchecked' });
  const probeNow = useRef<() => void>(() => {});

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const probe = async (loop: boolean) => {
      setState({ kind: 'checking' });
      const r = await probeOnce(baseUrl);
      // A probe still running when the bar goes or the address changes shows its answer, but
      // starts no further probe.
      setState({ kind: 'done', ...r });
      if (loop && live) timer = setTimeout(() => void probe(true), r.ok ? PROBE_OK_INTERVAL_MS : PROBE_FAIL_INTERVAL_MS);
    };
    void probe(true);
    const onFocus = () => void probe(false);
    window.addEventListener('focus', onFocus);
    probeNow.current = () => void probe(false);
    return () => {
      live = false;
      if (timer !== undefined) clearTimeout(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, [baseUrl]);

  let probeText = '● 未检测';
  let probeClass = 'st-pending';
  let probeTip: string | undefined;
  if (state.kind === 'checking') probeText = '● 检测中…';
  if (state.kind === 'done') {
    probeText = state.ok ? '● 网关可达' : '● 网关不可达';
    probeClass = state.ok ? 'st-ok' : 'st-bad';
    if (!state.ok) probeTip = state.msg;
  }

  return (
    <div className="status-bar">
      <div className="st-left">
        <span className="st-brand">
          <img className="st-brand-cat" data-slot="status_cat" src={slotImage('status_cat')} alt="" draggable={false} />
          {product}
        </span>
        <span className="st-divider" />
        <span className="st-item" title={baseUrl}>
          端点：{urlHost(baseUrl)}
        </span>
        <span className={`st-item ${probeClass}`} title={probeTip} data-probe={state.kind === 'done' ? (state.ok ? 'ok' : 'bad') : state.kind}>
          {probeText}
        </span>
        <span className="st-item st-ok">✓ 配置正常</span>
      </div>
      <button type="button" className="btn btn-ghost btn-mini st-refresh" title="重新探测网关" onClick={() => probeNow.current()}>
        ⟳
      </button>
    </div>
  );
}
