#pragma once
// The start screen's self-check: is the coding CLI's "settings.json" usable, is the bundled CLI
// executable present and plausible, does the configured endpoint answer. The repair rewrites the
// CLI's settings from "config.json" and checks again. Every problem is a verdict of the report.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "protocol/message.h"
#include "providers/gateway_ping.h"

namespace velmo::providers {

// A bundled CLI smaller than this is a damaged copy.
inline constexpr std::uintmax_t kMinCliBytes = 10u * 1024u * 1024u;

struct SelfCheckReport {
  bool config_ok = false;
  std::string config_msg;
  bool config_repairable = false;  // not config_ok and has_app_settings
  bool cli_ok = false;
  std::string cli_msg;
  bool gateway_ok = false;
  std::string gateway_msg;
  std::string gateway_hint;  // empty when the endpoint answered
  bool has_app_settings = false;
  std::string base_url;  // of the application settings, as stored; empty when there are none

  // The ten keys in the order above.
  OrderedJson to_json() const;
};

struct SelfCheckOptions {
  // Whether this installation carries the CLI; unset: the process-wide `cli_exe_present`.
  std::optional<bool> cli_present;
  // Where `locate_bundled_cli` looks; unset: beside the running executable.
  std::optional<std::filesystem::path> exe_dir;
  int64_t ping_timeout_ms = kGatewayPingTimeoutMs;  // the gateway ping's limit; tests shorten it
};

// `collect_self_check`. Never fails.
SelfCheckReport collect_self_check(const SelfCheckOptions& options = {});

// The repair step of `repair_config`: rewrites the CLI's "settings.json" from the application
// settings when there are any. A failed rewrite is only logged ("[repair_config] 修复失败：{}").
void repair_cli_settings();

// `repair_config`: the repair, then `collect_self_check`.
SelfCheckReport repair_config(const SelfCheckOptions& options = {});

}  // namespace velmo::providers
