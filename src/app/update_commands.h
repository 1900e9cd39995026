#pragma once
// The update commands of the window application: the start-up health check, the page's boot-stage
// report and healthy mark, the circuit-breaker and rollback-hold lists, and the rollback targets.
#include <expected>
#include <string>
#include <string_view>

#include "app/dispatch.h"

namespace velmo {

// The health report {pending, version, ok, checks} for the running version `own_version`.
[[nodiscard]] std::expected<OrderedJson, std::string> update_health_check(std::string_view own_version);

// `update_health_check`: the report for this build's version.
[[nodiscard]] std::expected<OrderedJson, std::string> update_health_check_command();
// `update_boot_stage`: records the page's stage; answers whether an update is still pending.
[[nodiscard]] std::expected<Json, std::string> update_boot_stage_command(const std::string& stage);
// `update_mark_healthy`: marks the freshly updated version healthy; null.
[[nodiscard]] std::expected<Json, std::string> update_mark_healthy_command();
// `update_is_version_blocked`: whether the circuit breaker holds that version back.
[[nodiscard]] std::expected<Json, std::string> update_is_version_blocked_command(const std::string& version);
// `update_rollback_holds`, `update_rollback_targets`: the lists the settings screen shows.
[[nodiscard]] std::expected<OrderedJson, std::string> update_rollback_holds_command();
[[nodiscard]] std::expected<OrderedJson, std::string> update_rollback_targets_command();
// `update_clear_rollback_hold`: lets a held version be offered again; null.
[[nodiscard]] std::expected<Json, std::string> update_clear_rollback_hold_command(const std::string& version);

}  // namespace velmo
