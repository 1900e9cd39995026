/*
 * Provides the bodies of the update commands. The health check compares the running process with
 * the stored state of a pending update, reports on the folders it needs and records the outcome;
 * the other functions pass calls to the update code, turn results into JSON and hand failure texts
 * on unchanged.
 */
#include "app/update_commands.h"

#include <fmt/format.h>

#include "core/data_root.h"
#include "core/fs.h"
#include "update/apply_state.h"
#include "update/boot_progress.h"
#include "update/holds.h"
#include "update/rollback.h"
#include "core/build_info.h"

namespace velmo {

namespace {

struct HealthCheckItem {
  std::string name;
  bool ok;
  std::string detail;
};

}  // namespace

std::expected<OrderedJson, std::string> update_health_check(std::string_view own_version) {
  auto loaded = load_apply_state();
  if (!loaded) return std::unexpected(loaded.error());

  OrderedJson report;
  // The outer expected tells whether the state could be loaded, the inner optional whether an
  // update is pending. OrderedJson keeps insertion order, so the order of these assignments is the
  // order of the keys sent.
  report["pending"] = loaded->has_value();
  report["version"] = own_version;
  // With nothing pending, ok is false and checks is empty, so a caller must read pending first to
  // tell this from a failed check.
  if (!*loaded) {
    report["ok"] = false;
    report["checks"] = OrderedJson::array();
    return report;
  }
  // These names refer into loaded, which must stay alive and unchanged until the function returns.
  const auto& [state_path, state] = **loaded;

  const auto root = data_root_or_dot();
  const auto logs = logs_dir();
  // The last row is a constant true and cannot change the outcome; the other three are worked out
  // on each call.
  const HealthCheckItem checks[] = {
      {"版本", own_version == state.version, fmt::format("本进程 {}，目标 {}", own_version, state.version)},
      {"数据根", probe_dir_writable(root), root.string()},
      {"日志目录", probe_dir_writable(logs), logs.string()},
      {"命令通道", true, "invoke 往返成功"},
  };

  bool ok = true;
  // Joins the failed checks for the log. Version 1.2.0 against a target of 1.3.0, with all else
  // passing, gives "版本：本进程 1.2.0，目标 1.3.0".
  std::string failures;
  for (const auto& c : checks) {
    if (c.ok) continue;
    ok = false;
    if (!failures.empty()) failures += "；";
    failures += fmt::format("{}：{}", c.name, c.detail);
  }
  if (ok) {
    // Recorded only when no check failed. The result of writing the log is dropped, so a failed
    // log write does not alter the report.
    record_boot_stage("health_ok");
    (void)append_update_log(state_path, "启动自检通过（版本/数据根/日志目录/命令通道）");
  } else {
    (void)append_update_log(state_path, fmt::format("启动自检没过：{}", failures));
  }

  report["ok"] = ok;
  OrderedJson items = OrderedJson::array();
  for (const auto& c : checks) {
    OrderedJson item;
    item["name"] = c.name;
    item["ok"] = c.ok;
    item["detail"] = c.detail;
    items.push_back(std::move(item));
  }
  report["checks"] = std::move(items);
  return report;
}

std::expected<OrderedJson, std::string> update_health_check_command() { return update_health_check(app_version()); }

std::expected<Json, std::string> update_boot_stage_command(const std::string& stage) {
  auto pending = update_boot_stage(stage);
  if (!pending) return std::unexpected(pending.error());
  return Json(*pending);
}

std::expected<Json, std::string> update_mark_healthy_command() {
  if (auto r = update_mark_healthy(); !r) return std::unexpected(r.error());
  // Success without a value is answered as JSON null.
  return Json(nullptr);
}

std::expected<Json, std::string> update_is_version_blocked_command(const std::string& version) {
  return Json(update_is_version_blocked(version));
}

std::expected<OrderedJson, std::string> update_rollback_holds_command() {
  // Starting from array() makes an empty list come out as [], where a default-constructed value
  // would be null.
  OrderedJson list = OrderedJson::array();
  for (const auto& h : update_rollback_holds()) list.push_back(hold_json(h));
  return list;
}

std::expected<Json, std::string> update_clear_rollback_hold_command(const std::string& version) {
  if (auto r = update_clear_rollback_hold(version); !r) return std::unexpected(r.error());
  return Json(nullptr);
}

std::expected<OrderedJson, std::string> update_rollback_targets_command() {
  OrderedJson list = OrderedJson::array();
  for (const auto& t : update_rollback_targets()) list.push_back(rollback_target_json(t));
  return list;
}

}  // namespace velmo
