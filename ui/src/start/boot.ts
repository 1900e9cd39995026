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
