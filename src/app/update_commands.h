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

[[nodiscard]] CommandResult cmd_update_health_check(const Args& args, App& app);
[[nodiscard]] CommandResult cmd_update_boot_stage(const Args& args, App& app);

}  // namespace velmo
