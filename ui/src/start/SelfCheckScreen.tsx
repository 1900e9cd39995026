// What the start-up self-check found, with the ways on: repair, settings, check again.
import { useState } from 'react';
import { errorText, repairConfig } from '../bridge';
import type { SelfCheckReport } from './boot';

export interface SelfCheckScreenProps {
  report: SelfCheckReport | null;
  checking: boolean;
  onRecheck: () => void;
  onRepaired: () => void;
  onGoSettings: () => void;
}

const BROKEN_CONFIG_HINT =
  '配置文件 app-data/config.json 读不出来了。点「去设置」重新填一遍；保存时，坏掉的文件会改名为 config.json.（时间）.corrupt 留在原处，不会丢。';

function CheckRow({ ok, title, msg }: { ok: boolean; title: string; msg: string }) {
  return (
    <div className={`check-row ${ok ? 'ok' : 'fail'}`}>
      <span className="check-icon">{ok ? '✓' : '✗'}</span>
      <div className="check-body">
        <div className="check-title">{title}</div>
        <div className="check-msg">{msg}</div>
      </div>
    </div>
  );
}

export function SelfCheckScreen({ report, checking, onRecheck, onRepaired, onGoSettings }: SelfCheckScreenProps) {
  const [repairing, setRepairing] = useState(false);
  const [repairMsg, setRepairMsg] = useState('');

  if (!report) {
    return (
      <div className="screen-center">
        <div className="spinner" />
        <div className="muted">正在自检…</div>
      </div>
    );
  }

  const repair = async () => {
    setRepairing(true);
    try {
      const r = (await repairConfig()) as SelfCheckReport;
      if (r && r.config_ok) {
        setRepairMsg('✅ 配置已修复');
        onRepaired();
      } else {
        setRepairMsg(`修复未成功：${r?.config_msg ?? ''}`);
      }
    } catch (e) {
      setRepairMsg(`修复失败：${errorText(e)}`);
    } finally {
      setRepairing(false);
    }
  };

  const gateway = report.gateway_ok ? report.gateway_msg : `${report.gateway_msg}（${report.gateway_hint ?? ''}）`;
  return (
    <div className="screen-center">
      <div className="card selfcheck-card">
        <h2>启动自检</h2>
        <CheckRow ok={report.config_ok} title="配置文件" msg={report.config_msg} />
        <CheckRow ok={report.cli_ok} title="CLI 完整性" msg={report.cli_msg} />
        <CheckRow ok={report.gateway_ok} title="网关可达性" msg={gateway} />
        {repairMsg && <div className="repair-msg">{repairMsg}</div>}
        <div className="selfcheck-actions">
          {!report.config_ok && report.config_repairable && (
            <button type="button" className="btn btn-primary" disabled={repairing || checking} onClick={() => void repair()}>
              {repairing ? '修复中…' : '一键修复'}
            </button>
          )}
          {!report.config_ok && !report.has_app_settings && (
            <button type="button" className="btn btn-primary" onClick={onGoSettings}>
              去设置
            </button>
          )}
          {report.broken_config !== undefined && (
            <p className="hint broken-config-hint">{BROKEN_CONFIG_HINT}</p>
          )}
          {!report.cli_ok && report.broken_config === undefined && (
            <p className="hint">
              CLI 文件缺失或损坏，请重新安装本客户端（自己编译的开发版：把 CLI 程序 claude 重新放回程序旁边，再重新构建）。
            </p>
          )}
          <button type="button" className="btn btn-ghost" disabled={checking} onClick={onRecheck}>
            {checking ? '检测中…' : '重新检测'}
          </button>
        </div>
      </div>
    </div>
  );
}
