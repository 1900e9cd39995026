// The line above the status bar that offers a newer release, downloads it and says what happens.
import { useState } from 'react';
import { errorText, shortVersion } from '../bridge';
import { downloadAndLaunchUpdate, downloadPercent, megabytes, type DownloadProgress, type UpdateOffer } from './updates';

function Actions({ go, onGo, onLater }: { go: string; onGo: () => void; onLater: () => void }) {
  return (
    <span className="upd-actions">
      <button type="button" className="btn btn-primary btn-mini upd-go" onClick={onGo}>
        {go}
      </button>
      <button type="button" className="btn btn-ghost btn-mini upd-later" onClick={onLater}>
        以后再说
      </button>
    </span>
  );
}

type BannerState = 'ask' | 'downloading' | 'installing' | 'error';

export function UpdateBanner({ info, onDismiss }: { info: UpdateOffer; onDismiss: () => void }) {
  const [state, setState] = useState<BannerState>('ask');
  const [progress, setProgress] = useState<DownloadProgress>({ downloaded: 0, total: null, finished: false });
  const [error, setError] = useState('');

  const start = async () => {
    setState('downloading');
    setError('');
    setProgress({ downloaded: 0, total: null, finished: false });
    try {
      await downloadAndLaunchUpdate((p) => {
        setProgress(p);
        if (p.finished) setState('installing');
      });
      setState('installing');
    } catch (e) {
      setError(errorText(e));
      setState('error');
    }
  };

  let body;
  if (state === 'ask') {
    body = (
      <>
        <span className="upd-text">
          有新版本 <b>{shortVersion(info.version)}</b>
          <span className="upd-dim">（当前 {info.currentVersion}）</span>
          {info.notes && <span className="upd-dim"> · {info.notes}</span>}
        </span>
        <Actions go="现在更新" onGo={() => void start()} onLater={onDismiss} />
      </>
    );
  } else if (state === 'downloading') {
    const pct = downloadPercent(progress);
    body = (
      <>
        <span className="upd-text">
          正在下载…
          {pct !== null ? (
            <>
              {' '}
              <b>{pct}%</b>
              {progress.total !== null && (
                <span className="upd-dim">
                  （{megabytes(progress.downloaded)} / {megabytes(progress.total)} MB）
                </span>
              )}
            </>
          ) : (
            <span className="upd-dim"> {megabytes(progress.downloaded)} MB</span>
          )}
        </span>
        {pct !== null && (
          <div className="upd-bar">
            <div style={{ width: `${pct}%` }} />
          </div>
        )}
      </>
    );
  } else if (state === 'installing') {
    body = (
      <span className="upd-text">
        正在安装，<b>窗口马上会自己关掉</b>，装完自动重开 —— 别慌，不是崩了。
      </span>
    );
  } else {
    body = (
      <>
        <span className="upd-text upd-err">
          更新没成功：{error || '未知原因'}
          <span className="upd-dim"> · 不影响你现在用</span>
        </span>
        <Actions go="重试" onGo={() => void start()} onLater={onDismiss} />
      </>
    );
  }
  return (
    <div className="upd-banner" data-state={state}>
      {body}
    </div>
  );
}
