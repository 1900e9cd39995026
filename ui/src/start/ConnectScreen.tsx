// The first-run screen: pick a provider, paste a key, "跑起来". The back end probes the provider
// (trying model names in turn when none is given) and the working address and model are saved.
import { useEffect, useState } from 'react';
import {
  errorText,
  listProviders,
  openExternal,
  probeProvider,
  saveSettings,
  slotImage,
  useImageSlots,
  type Settings,
} from '../bridge';
import { cleanKey } from './cleanKey';

export interface ProviderPreset {
  id: string;
  name: string;
  note?: string;
  recommended?: boolean;
  signupUrl?: string | null;
  [key: string]: unknown;
}

export interface ProbeReport {
  ok: boolean;
  baseUrl?: string;
  model?: string;
  tried?: string[];
  error?: string | null;
  hint?: string | null;
}

export interface ConnectScreenProps {
  initial: Settings | null;
  onConnected: (s: Settings) => void;
  onManualSetup: () => void;
}

export function ConnectScreen({ initial, onConnected, onManualSetup }: ConnectScreenProps) {
  useImageSlots();
  const [presets, setPresets] = useState<ProviderPreset[]>([]);
  const [loadError, setLoadError] = useState('');
  const [providerId, setProviderId] = useState(initial?.provider ?? '');
  const [key, setKey] = useState(initial?.apiKey ?? '');
  const [address, setAddress] = useState(initial?.baseUrl ?? '');
  const [model, setModel] = useState(initial?.model ?? '');
  const [showKey, setShowKey] = useState(false);
  const [probing, setProbing] = useState(false);
  const [report, setReport] = useState<ProbeReport | null>(null);
  const [saveError, setSaveError] = useState('');

  useEffect(() => {
    listProviders().then(
      (list) => setPresets(Array.isArray(list) ? (list as ProviderPreset[]) : []),
      (e) => setLoadError(errorText(e)),
    );
  }, []);

  const chosen = presets.find((p) => p.id === providerId);
  const custom = providerId === 'custom';
  const cleaned = cleanKey(key);
  const canGo =
    providerId !== '' && cleaned !== '' && (!custom || (address.trim() !== '' && model.trim() !== '')) && !probing;

  const choose = (id: string) => {
    setProviderId(id);
    setAddress('');
    setModel('');
    setKey('');
    setReport(null);
    setSaveError('');
  };

  const go = async () => {
    setProbing(true);
    setReport(null);
    setSaveError('');
    try {
      let r: ProbeReport;
      try {
        r = (await probeProvider(providerId, address, cleaned, model.trim())) as ProbeReport;
      } catch (e) {
        r = { ok: false, model: '', baseUrl: '', tried: [], error: errorText(e) };
      }
      setReport(r);
      if (!r || r.ok !== true) return;
      const s: Settings = {
        baseUrl: r.baseUrl ?? '',
        apiKey: cleaned,
        model: r.model ?? '',
        backend: initial?.backend || 'native',
        provider: providerId,
        priceInPerMtok: initial?.priceInPerMtok ?? null,
        priceOutPerMtok: initial?.priceOutPerMtok ?? null,
        contextWindow: initial?.contextWindow ?? null,
        apiFormat: initial?.apiFormat === 'openai' ? 'openai' : 'anthropic',
        theme: initial?.theme === 'light' ? 'light' : 'dark',
      };
      try {
        await saveSettings(s);
        onConnected(s);
      } catch (e) {
        setSaveError(`配置保存失败：${errorText(e)}`);
      }
    } finally {
      setProbing(false);
    }
  };

  return (
    <div className="screen-center">
      <div className="card conn-card">
        <img className="login-logo-img" data-slot="screen_logo" src={slotImage('screen_logo')} alt="" draggable={false} />
        <h1 className="login-title">Velmo Diza</h1>
        <p className="muted small login-sub">选一家 AI 厂商，把你的 Key 粘进来，就能开始用了。</p>

        <div className="conn-step">① 选一家</div>
        {loadError ? (
          <p className="test-fail">读不到厂商列表：{loadError}</p>
        ) : presets.length === 0 ? (
          <p className="muted small">读取中…</p>
        ) : (
          <div className="conn-grid">
            {presets.map((p) => (
              <button
                type="button"
                key={p.id}
                className={`conn-chip${p.id === providerId ? ' is-on' : ''}`}
                data-provider={p.id}
                onClick={() => choose(p.id)}
              >
                <span className="conn-chip-name">
                  {p.name}
                  {p.recommended === true && <span className="conn-badge">推荐</span>}
                </span>
                {p.note && <span className="conn-chip-note">{p.note}</span>}
              </button>
            ))}
          </div>
        )}
        {providerId !== '' && (
          <p className="muted small conn-choice">
            {custom
              ? '自定义要自己填：服务地址和模型名都在下面写清楚。'
              : `选了 ${chosen?.name ?? providerId}：服务地址和模型名由内置的表带出，下面对应的栏留空就行， 粘好 Key 直接点「跑起来」。`}
          </p>
        )}

        <label className="field">
          <span className="field-label">② 把 Key 粘进来</span>
          <span className="field-with-btn">
            <input
              type={showKey ? 'text' : 'password'}
              className="conn-key"
              placeholder="sk-…"
              autoComplete="off"
              spellCheck={false}
              value={key}
              onChange={(e) => {
                setKey(e.target.value);
                setReport(null);
              }}
            />
            <button type="button" className="btn btn-ghost btn-mini" onClick={() => setShowKey((v) => !v)}>
              {showKey ? '隐藏' : '显示'}
            </button>
          </span>
          {chosen?.signupUrl ? (
            <span className="muted small">
              还没有？去{' '}
              <a
                href={chosen.signupUrl}
                onClick={(e) => {
                  e.preventDefault();
                  openExternal(chosen.signupUrl as string).catch(() => {});
                }}
              >
                {chosen.name} 控制台
              </a>{' '}
              申请一个。
            </span>
          ) : (
            <span className="muted small">Key 只存在你自己的电脑上，不上传任何地方。</span>
          )}
        </label>

        {custom && (
          <label className="field">
            <span className="field-label">服务地址</span>
            <input
              type="text"
              className="conn-address"
              placeholder="https://api.example.com"
              spellCheck={false}
              value={address}
              onChange={(e) => setAddress(e.target.value)}
            />
          </label>
        )}

        <label className="field">
          <span className="field-label">模型名</span>
          <input
            type="text"
            className="conn-model"
            placeholder="留空就行：会按厂商自动挑模型名"
            spellCheck={false}
            value={model}
            onChange={(e) => {
              setModel(e.target.value);
              setReport(null);
            }}
          />
          <span className="muted small">
            {custom ? '填这家服务要求的模型名' : '不用改。试不通的时候，我们会自动换几个名字再试。'}
          </span>
        </label>

        <button type="button" className="btn btn-primary conn-go" disabled={!canGo} onClick={() => void go()}>
          {probing ? '正在试…' : '跑起来'}
        </button>

        {report && report.ok !== true && (
          <div className="conn-result is-bad">
            <div className="conn-err">❌ {report.error || '没试成'}</div>
            {report.hint && <div className="conn-hint">{report.hint}</div>}
            {Array.isArray(report.tried) && report.tried.length > 0 && (
              <div className="conn-tried">试过的模型名：{report.tried.join(' → ')}</div>
            )}
          </div>
        )}
        {saveError && <div className="test-fail">{saveError}</div>}

        <div className="login-foot">
          <button type="button" className="btn-link" onClick={onManualSetup}>
            手动配置
          </button>
        </div>
      </div>
    </div>
  );
}
