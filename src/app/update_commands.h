#pragma once
// The update commands whose arms belong to the application: the start-up health check and the
// page's boot-stage report.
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

}  // namespace velmo
