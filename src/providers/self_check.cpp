/*
 * Fills one `SelfCheckReport` in fixed steps: the CLI's settings file, the application settings,
 * the CLI executable, the endpoint. The `ok` flags start false, and a step that meets a problem
 * writes its message and returns, so a failure in one never keeps the next from running. Whether a
 * repair is possible is worked out last, from the first two results. `repair_config` rewrites the
 * file and then runs the whole check again, so the repair's outcome shows in a fresh report.
 */
#include "providers/self_check.h"

#include <cstdio>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/cli_locate.h"
#include "core/cli_settings.h"
#include "core/config.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "providers/gateway_ping.h"

namespace velmo::providers {

namespace fs = std::filesystem;

namespace {

// Only the length counts: a text of one space passes.
bool non_empty_string(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Step 1: the CLI's settings file.
void check_cli_settings(SelfCheckReport& r) {
  const fs::path file = claude_home_dir() / "settings.json";
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  // A status that cannot be read is reported like an absent file, as not configured.
  if (ec || !fs::exists(st)) {
    r.config_msg = "客户端尚未配置，请先完成「设置」";
    return;
  }
  // Read whole, but only as a regular file: a pipe in its place must not hang the check.
  auto read = read_file_prefix(file, std::numeric_limits<std::size_t>::max());
  if (!read) {
    r.config_msg = fmt::format("读取客户端配置失败：{}", read.error());
    return;
  }
  const std::string& text = read->bytes;
  if (!is_valid_utf8(text)) {
    r.config_msg = "读取客户端配置失败：stream did not contain valid UTF-8";
    return;
  }
  auto doc = parse_json_strict(text);
  if (!doc) {
    r.config_msg = "客户端配置已损坏（非法 JSON），可一键修复或重新设置";
    return;
  }
  // Stays false for valid JSON that is not an object, such as a list, which then counts as lacking
  // its fields.
  bool usable = false;
  if (doc->is_object()) {
    auto env = doc->find("env");
    // The address and token are looked up inside `env`, the model at the top level; all three must
    // be non-empty texts.
    usable = env != doc->end() && env->is_object() && non_empty_string(*env, "ANTHROPIC_BASE_URL") &&
             non_empty_string(*env, "ANTHROPIC_AUTH_TOKEN") && non_empty_string(*doc, "model");
  }
  r.config_ok = usable;
  r.config_msg = usable ? "客户端配置有效（端点、密钥、模型齐全）" : "客户端配置缺少必要字段（端点/密钥/模型），可一键修复或重新设置";
}

// Step 3: the bundled CLI executable.
void check_cli_executable(SelfCheckReport& r, const SelfCheckOptions& options) {
  // A value set in the options wins over the process-wide answer.
  const bool present = options.cli_present ? *options.cli_present : cli_exe_present();
  if (!present) {
    // An installation without the CLI passes, since there is nothing to be damaged.
    r.cli_ok = true;
    r.cli_msg = "本版本不含内置 CLI（自研 agent 后端，不依赖第三方组件）";
    return;
  }
  const auto found = locate_bundled_cli(options.exe_dir);
  if (!found) {
    r.cli_msg = "找不到内置 CLI（claude），请重新安装客户端或重新构建";
    return;
  }
  std::error_code ec;
  std::uintmax_t size = fs::file_size(*found, ec);
  // On failure `file_size` returns the largest possible value, which would pass the size test;
  // zero makes it fail.
  if (ec) size = 0;
  if (size < kMinCliBytes) {
    r.cli_msg = fmt::format("CLI 文件异常（仅 {} 字节），请重新安装客户端", size);
    return;
  }
  r.cli_ok = true;
  // Bytes divided by 1024 twice: 52428800 shows as 50.0 MB.
  r.cli_msg = fmt::format("内置 CLI 完整（原生二进制 {:.1f} MB）", static_cast<double>(size) / 1048576.0);
}

// Step 4: the configured endpoint.
void check_gateway(SelfCheckReport& r, const SelfCheckOptions& options) {
  auto loaded = load_settings_from_disk();
  // Two layers: the load may fail, or succeed without finding settings. Both leave the address
  // empty and end in the "not configured" message, with no ping sent.
  r.base_url = loaded && *loaded ? (*loaded)->base_url : std::string();
  if (r.base_url.empty()) {
    r.gateway_msg = "尚未配置端点，无法检测网关";
    r.gateway_hint = "完成设置后将自动检测";
    return;
  }
  PingOptions ping;
  ping.total_timeout_ms = options.ping_timeout_ms;
  auto latency = ping_base_url(r.base_url, ping);
  if (latency) {
    r.gateway_ok = true;
    r.gateway_msg = fmt::format("{} 可达（{}ms）", r.base_url, *latency);
    r.gateway_hint.clear();
  } else {
    r.gateway_msg = fmt::format("无法访问 {}", r.base_url);
    r.gateway_hint = latency.error();
  }
}

}  // namespace

OrderedJson SelfCheckReport::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["config_ok"] = config_ok;
  o["config_msg"] = config_msg;
  o["config_repairable"] = config_repairable;
  o["cli_ok"] = cli_ok;
  o["cli_msg"] = cli_msg;
  o["gateway_ok"] = gateway_ok;
  o["gateway_msg"] = gateway_msg;
  o["gateway_hint"] = gateway_hint;
  o["has_app_settings"] = has_app_settings;
  o["base_url"] = base_url;
  return o;
}

SelfCheckReport collect_self_check(const SelfCheckOptions& options) {
  SelfCheckReport r;
  check_cli_settings(r);
  {
    auto loaded = load_settings_from_disk();
    r.has_app_settings = loaded && loaded->has_value();
  }
  check_cli_executable(r, options);
  check_gateway(r, options);
  // Needs both earlier results. The repair writes from the application settings, so without them a
  // broken file is not repairable.
  r.config_repairable = !r.config_ok && r.has_app_settings;
  return r;
}

void repair_cli_settings() {
  auto loaded = load_settings_from_disk();
  // Without loadable settings nothing is written, and the CLI's file stays as it is.
  if (!loaded || !*loaded) return;
  if (auto written = write_cli_settings(**loaded); !written) {
    const std::string line = fmt::format("[repair_config] 修复失败：{}\n", written.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

SelfCheckReport repair_config(const SelfCheckOptions& options) {
  // Returns nothing to test; the check that follows reads the file anew and reports what is there
  // now.
  repair_cli_settings();
  return collect_self_check(options);
}

}  // namespace velmo::providers
