// The self-check report and the report that stands for a boot procedure that failed.

export interface SelfCheckReport {
  config_ok: boolean;
  config_msg: string;
  config_repairable: boolean;
  cli_ok: boolean;
  cli_msg: string;
  gateway_ok: boolean;
  gateway_msg: string;
  gateway_hint: string | null;
  has_app_settings: boolean;
  base_url: string | null;
  // The read failure of config.json when it could not be loaded at all.
  broken_config?: string;
}

export function failedBootReport(error: string): SelfCheckReport {
  return {
    config_ok: false,
    config_msg: `自检失败：${error}`,
    config_repairable: false,
    cli_ok: false,
    cli_msg: '未知',
    gateway_ok: false,
    gateway_msg: '未知',
    gateway_hint: '',
    has_app_settings: false,
    base_url: '',
  };
}

// The self-check's report for a config.json that cannot be read: its row says why, and the screen
// offers the settings instead of a repair.
export function brokenConfigReport(report: SelfCheckReport, loadError: string): SelfCheckReport {
  return {
    ...report,
    config_ok: false,
    config_msg: loadError,
    config_repairable: false,
    has_app_settings: false,
    broken_config: loadError,
  };
}
