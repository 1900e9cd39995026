// The settings form: first-run, or as the main screen's overlay. Only the form's fields are saved
// by its save button; the service panels act at once through their own commands.
import { useEffect, useState, type ReactNode } from 'react';
import { appVersion, buildFlavor, shortVersion, type Settings } from '../bridge';
import { ESCAPE_LEVEL, useEscapeLayer } from '../escape';
import { collectSettings, startValues, type FormFields } from './form';
import { ImageSlotsCard } from './ImageSlotsCard';
import { useModelSuggestions } from './modelSuggestions';
import { DiagPanel, McpPanel, RemotePanel, SkillsPanel, UpdatesPanel } from './panels';
import { useSaveAndTest } from './saveAndTest';
import './settings.css';

export interface SettingsScreenProps {
  initial: Settings | null;
  firstRun: boolean;
  onSaved: (s: Settings) => void;
  onCancel?: () => void;
}

export type SettingsTab = 'conn' | 'cap' | 'icon' | 'cost' | 'misc';

const TABS: readonly { key: SettingsTab; label: string }[] = [
  { key: 'conn', label: '连接' },
  { key: 'cap', label: '功能' },
  { key: 'icon', label: '图标' },
  { key: 'cost', label: '费用' },
  { key: 'misc', label: '外观与工具' },
];

// One choice of a radio row: a bold name and a note.
function Choice<T extends string>(props: {
  name: string;
  value: T;
  current: T;
  label: string;
  note: ReactNode;
  onPick: (v: T) => void;
}) {
  return (
    <label className="radio-opt">
      <input
        type="radio"
        name={props.name}
        value={props.value}
        checked={props.current === props.value}
        onChange={() => props.onPick(props.value)}
      />
      <span className="radio-text">
        <b>{props.label}</b>
        <span className="muted small">{props.note}</span>
      </span>
    </label>
  );
}

export function SettingsScreen({ initial, firstRun, onSaved, onCancel }: SettingsScreenProps) {
  const closable = !firstRun && !!onCancel;
  useEscapeLayer(ESCAPE_LEVEL.overlay, closable, () => onCancel?.());

  const [tab, setTab] = useState<SettingsTab>('conn');
  const [f, setF] = useState<FormFields>(() => startValues(initial));
  const [showKey, setShowKey] = useState(false);
  const [version, setVersion] = useState('');
  const [gitSha, setGitSha] = useState('');
  const [serviceHost, setServiceHost] = useState('');
  const { testing, testResult, runTest, saveState, saveError, save } = useSaveAndTest();
  const suggestions = useModelSuggestions(f.baseUrl, f.apiKey, f.apiFormat);

  useEffect(() => {
    setF(startValues(initial));
  }, [initial]);

  useEffect(() => {
    appVersion().then(
      (v) => setVersion(v),
      () => {},
    );
    buildFlavor().then(
      (b) => {
        if (typeof b?.git_sha === 'string') setGitSha(b.git_sha);
        if (typeof b?.service_host === 'string') setServiceHost(b.service_host);
      },
      () => {},
    );
  }, []);

  const set = <K extends keyof FormFields>(k: K, v: FormFields[K]) => setF((old) => ({ ...old, [k]: v }));

  const canTest = !testing && f.baseUrl.trim() !== '' && f.apiKey.trim() !== '';
  const canSave = saveState !== 'saving' && f.baseUrl.trim() !== '' && f.apiKey.trim() !== '' && f.model.trim() !== '';
  const modelOffers = suggestions.models.length > 0 && !suggestions.lock;

  const doSave = async () => {
    if (await save(collectSettings(f, initial))) onSaved(collectSettings(f, initial));
  };

  return (
    <div className="screen-center">
      <div className="card settings-card" data-sttab={tab}>
        {closable && (
          <button type="button" className="settings-close" title="关闭" aria-label="关闭设置" onClick={onCancel}>
            ✕
          </button>
        )}
        <h2>{firstRun ? '初始配置' : '设置'}</h2>
        <div className="st-tabs" role="tablist">
          {TABS.map((t) => (
            <button
              type="button"
              role="tab"
              key={t.key}
              aria-selected={tab === t.key}
              className={`st-tab${tab === t.key ? ' is-on' : ''}`}
              onClick={() => setTab(t.key)}
            >
              {t.label}
            </button>
          ))}
        </div>
        <p className="muted small settings-lead">填写一次即可。配置只存在本应用自己的目录里，不动你电脑上别的东西。</p>

        {/* 连接 */}
        <label className="field st-conn">
          <span className="field-label">API Base URL</span>
          <input
            type="text"
            className="st-base-url"
            placeholder="https://api.example.com"
            spellCheck={false}
            value={f.baseUrl}
            onChange={(e) => set('baseUrl', e.target.value)}
          />
        </label>
        <label className="field st-conn">
          <span className="field-label">API Key</span>
          <span className="field-with-btn">
            <input
              type={showKey ? 'text' : 'password'}
              className="st-api-key"
              placeholder="sk-…"
              autoComplete="off"
              spellCheck={false}
              value={f.apiKey}
              onChange={(e) => set('apiKey', e.target.value)}
            />
            <button type="button" className="btn btn-ghost btn-mini" onClick={() => setShowKey((v) => !v)}>
              {showKey ? '隐藏' : '显示'}
            </button>
          </span>
        </label>
        <label className="field st-conn">
          <span className="field-label">默认模型名</span>
          <input
            type="text"
            className="st-model"
            list={modelOffers ? 'velmo-model-options' : undefined}
            placeholder={suggestions.models.length > 0 ? '点右边箭头选，或直接手填' : '填平台上的模型 ID'}
            readOnly={suggestions.lock !== null}
            spellCheck={false}
            value={f.model}
            onChange={(e) => set('model', e.target.value)}
          />
          {modelOffers && (
            <datalist id="velmo-model-options">
              {suggestions.models.map((m) => (
                <option key={m} value={m} />
              ))}
            </datalist>
          )}
          {suggestions.lock !== null ? (
            <span className="muted small st-model-note">{suggestions.lock}</span>
          ) : (
            suggestions.message !== '' && <span className="muted small st-model-note">{suggestions.message}</span>
          )}
        </label>
        <div className="field st-conn">
          <span className="field-label">接口协议</span>
          <div className="radio-row">
            <Choice
              name="st-api-format"
              value="anthropic"
              current={f.apiFormat}
              label="Anthropic"
              note={
                <>
                  官方与大多数中转站。地址后面拼 <code>/v1/messages</code>。
                </>
              }
              onPick={(v) => set('apiFormat', v)}
            />
            <Choice
              name="st-api-format"
              value="openai"
              current={f.apiFormat}
              label="OpenAI 兼容"
              note={
                <>
                  国内常见的第三方平台和各类中转站。地址后面拼 <code>/v1/chat/completions</code>。
                </>
              }
              onPick={(v) => set('apiFormat', v)}
            />
          </div>
        </div>
        <div className="field st-conn">
          <span className="field-label">会话后端</span>
          <p className="muted small">自研 agent —— 纯 API 调用，工具循环由客户端自己实现。本版本安装包不含第三方 CLI。</p>
        </div>

        {/* 功能 */}
        <SkillsPanel />
        <McpPanel />
        <div className="field st-cap">
          <span className="field-label">权限档位（它做到哪一步要问你）</span>
          <div className="radio-row">
            <Choice name="st-permission" value="cautious" current={f.permissionMode} label="谨慎" note="改项目、动环境都先问你" onPick={(v) => set('permissionMode', v)} />
            <Choice name="st-permission" value="standard" current={f.permissionMode} label="标准" note="改项目直接干，动环境问你" onPick={(v) => set('permissionMode', v)} />
            <Choice name="st-permission" value="full" current={f.permissionMode} label="全权" note="都直接干；删根、格式化永远拒" onPick={(v) => set('permissionMode', v)} />
          </div>
          <p className="muted small">工具卡片上会标出每次调用的档位：只读 / 改项目 / 动环境 / 封死。 封死档谁点头都不跑。</p>
        </div>
        <label className="field st-cap">
          <span className="field-label">允许额外目录（让它能读写别的文件夹）</span>
          <textarea
            className="st-extra-roots"
            rows={3}
            spellCheck={false}
            placeholder={'每行一个绝对路径，比如\n/home/you/projects/demo'}
            value={f.extraRoots}
            onChange={(e) => set('extraRoots', e.target.value)}
          />
          <span className="muted small">
            默认只让你改 <code>数据根/workspace</code> 里的文件。项目在别处（比如家目录下的项目文件夹） 就填到这儿，<b>一行一个</b>
            。目录必须已经存在；保存时自动去掉不存在的、 超过 2 个的，以及数据根自己（那底下放的是钥匙和会话记录）。
          </span>
        </label>
        <RemotePanel serviceHost={serviceHost} />

        {/* 图标 */}
        <ImageSlotsCard />

        {/* 费用 */}
        <div className="field st-cost">
          <span className="field-label">单价（每百万 token，美元）</span>
          <span className="st-price-row">
            <input type="text" inputMode="decimal" className="st-price-in" placeholder="输入价，如 3" value={f.priceIn} onChange={(e) => set('priceIn', e.target.value)} />
            <span className="st-unit">进</span>
            <input type="text" inputMode="decimal" className="st-price-out" placeholder="输出价，如 15" value={f.priceOut} onChange={(e) => set('priceOut', e.target.value)} />
            <span className="st-unit">出</span>
          </span>
          <p className="muted small">
            填了才知道每轮花了多少钱。留空 = 按内置参考价估（会标上 * ，可能和你实际的价差很多）。<b>两个都填才生效</b> ——
            只填一个，算出来的数既不是你的也不是表里的，是错的。
          </p>
        </div>
        <div className="field st-cost">
          <span className="field-label">模型上下文窗口（token）</span>
          <span className="field-with-btn">
            <input type="text" inputMode="numeric" className="st-context" placeholder="留空 = 128000" value={f.contextWindow} onChange={(e) => set('contextWindow', e.target.value)} />
            <button type="button" className="btn btn-ghost btn-mini" onClick={() => set('contextWindow', '128000')}>
              128k
            </button>
            <button type="button" className="btn btn-ghost btn-mini" onClick={() => set('contextWindow', '200000')}>
              200k
            </button>
            <button type="button" className="btn btn-ghost btn-mini" onClick={() => set('contextWindow', '1000000')}>
              1M
            </button>
          </span>
          <p className="muted small">
            对话顶到这个数的 3/4，就自动把旧的压成摘要，长任务不会中途撞墙。<b>宁可填小，别填大</b> —— 填大了它以为还有地方、不压缩，请求会被你那家厂商直接拒掉， 这一轮白跑；填小了只是压得早一点，多花几分钱而已。
            <b>不知道就留空。</b>
          </p>
        </div>

        {/* 外观与工具 */}
        <div className="field st-misc">
          <span className="field-label">外观</span>
          <div className="radio-row">
            <Choice name="st-theme" value="dark" current={f.theme} label="深色" note="原来那套，夜里看着不刺眼。" onPick={(v) => set('theme', v)} />
            <Choice name="st-theme" value="light" current={f.theme} label="纯白" note="白天、投屏、截图贴给别人看的时候更清楚。" onPick={(v) => set('theme', v)} />
          </div>
          <p className="muted small">点「保存」之后生效，标题栏会跟着一起换。</p>
        </div>
        <DiagPanel />
        {!firstRun && <UpdatesPanel />}

        {/* every tab */}
        <div className="settings-test-row">
          <button type="button" className="btn btn-ghost" disabled={!canTest} onClick={() => void runTest(collectSettings(f, initial))}>
            {testing ? '测试中…' : '测试连接'}
          </button>
          {testResult &&
            (testResult.ok ? (
              <span className="test-ok">✅ 连接成功 · {String(testResult.latencyMs ?? '')}ms</span>
            ) : (
              <span className="test-fail">❌ {testResult.error || '连接失败'}</span>
            ))}
        </div>
        {saveState === 'error' && <p className="test-fail settings-save-error">保存失败：{saveError}</p>}
        <div className="settings-actions">
          {closable && (
            <button type="button" className="btn btn-ghost" onClick={onCancel}>
              返回
            </button>
          )}
          <button type="button" className="btn btn-primary st-save" disabled={!canSave} onClick={() => void doSave()}>
            {saveState === 'saving' ? '保存中…' : firstRun ? '保存并启动' : '保存'}
          </button>
        </div>
        {version !== '' && (
          <p className="muted small settings-version">
            Velmo v{shortVersion(version)}
            {gitSha !== '' && ` · 源码 ${gitSha}`}
          </p>
        )}
      </div>
    </div>
  );
}
