// The page's side of updates: the boot-stage report, the health mark of a freshly installed version,
// the check for a newer release, and its download. Nothing here ever shows an error to the user;
// failures only leave a console line.
import {
  errorText,
  listenEvent,
  updateBootStage,
  updateDownloadAndLaunch,
  updateHealthCheck,
  updateIsVersionBlocked,
  updateMarkHealthy,
  updaterCheck,
} from '../bridge';

export const UPDATE_CHECK_DELAY_MS = 3000;
export const UPDATE_CHECK_TIMEOUT_MS = 15000;

export interface UpdateOffer {
  version: string;
  currentVersion: string;
  notes: string;
  date: string;
  rawJson: unknown;
}

export interface DownloadProgress {
  downloaded: number;
  total: number | null;
  finished: boolean;
}

const log = (...parts: unknown[]) => console.warn(...parts);

// update_boot_stage "frontend_loaded"; true when the back end recorded it for an update under way.
export async function reportFrontendLoaded(): Promise<boolean> {
  try {
    return (await updateBootStage()) === true;
  } catch (e) {
    log('[updater] 报启动阶段失败（不影响使用）：' + errorText(e));
    return false;
  }
}

// Marks a freshly installed version healthy once its own health check passed.
export async function confirmHealthyStart(): Promise<void> {
  try {
    const h = await updateHealthCheck();
    if (!h || h.pending !== true) return;
    if (h.ok !== true) {
      const failed = (Array.isArray(h.checks) ? h.checks : [])
        .filter((c) => c && c.ok !== true)
        .map((c) => `${c.name}（${c.detail ?? ''}）`)
        .join('；');
      log('[updater] 新版本启动自检没过，不写健康标记：' + failed);
      return;
    }
    await updateMarkHealthy();
  } catch (e) {
    log('[updater] 启动自检异常，不写健康标记：' + errorText(e));
  }
}

let pending: UpdateOffer | null = null;

// Forgets the pending release.
export function releasePendingUpdate(): void {
  pending = null;
}

function asOffer(v: unknown): UpdateOffer | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.version !== 'string' || o.version === '') return null;
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  return {
    version: o.version,
    currentVersion: text(o.currentVersion),
    notes: text(o.notes ?? o.body),
    date: text(o.date),
    rawJson: o.rawJson ?? null,
  };
}

// Asks for a newer release; answers the offer (kept as the pending update) or null.
export async function checkForUpdate(): Promise<UpdateOffer | null> {
  releasePendingUpdate();
  let offer: UpdateOffer | null;
  try {
    offer = asOffer(await updaterCheck(UPDATE_CHECK_TIMEOUT_MS));
  } catch (e) {
    log('[updater] 检查更新没成功（不影响使用）：' + errorText(e));
    return null;
  }
  if (!offer) return null;
  try {
    if ((await updateIsVersionBlocked(offer.version)) === true) {
      log(`[updater] 版本 ${offer.version} 已被本机熔断，不再自动推送`);
      return null;
    }
  } catch (e) {
    log('[updater] 读取本机熔断表失败：' + errorText(e));
  }
  pending = offer;
  return offer;
}

// The progress of a download after one more event.
export function nextProgress(p: DownloadProgress, ev: unknown): DownloadProgress {
  const e = (ev ?? {}) as { event?: unknown; data?: Record<string, unknown> | null };
  const data = e.data && typeof e.data === 'object' ? e.data : {};
  if (e.event === 'Started') {
    const len = data.contentLength;
    return { ...p, total: typeof len === 'number' ? len : null };
  }
  if (e.event === 'Progress') {
    const len = data.chunkLength;
    return { ...p, downloaded: p.downloaded + (typeof len === 'number' ? len : 0) };
  }
  return { ...p, finished: true };
}

// Downloads and starts the pending update; on success the back end ends the application. After a
// failure the pending update stays, so a retry downloads it again.
export async function downloadAndLaunchUpdate(onProgress: (p: DownloadProgress) => void): Promise<void> {
  const release = pending;
  if (!release) throw '没有待安装的更新';
  let progress: DownloadProgress = { downloaded: 0, total: null, finished: false };
  const off = listenEvent('update-download-progress', (ev) => {
    progress = nextProgress(progress, ev);
    onProgress(progress);
  });
  try {
    await updateDownloadAndLaunch(release.rawJson, release.version);
  } finally {
    off();
  }
}

// The whole per-cent figure of a download, or null while the total is unknown.
export function downloadPercent(p: DownloadProgress): number | null {
  if (p.total === null || !(p.total > 0)) return null;
  return Math.min(100, Math.round((p.downloaded / p.total) * 100));
}

// Bytes as megabytes with one decimal.
export function megabytes(bytes: number): string {
  return (bytes / 1024 / 1024).toFixed(1);
}
