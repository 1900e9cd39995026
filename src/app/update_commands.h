#pragma once
// The update commands of the window application: the start-up health check, the page's boot-stage
// report and healthy mark, the circuit-breaker and rollback-hold lists, and the rollback targets.
#include <expected>
#include <string>
#include <string_view>

#include "app/dispatch.h"

namespace velmo {

// The health report {pending, version, ok, checks} for the running version `own_version`.
std::expected<OrderedJson, std::string> update_health_check(std::string_view own_version);

CommandResult cmd_update_health_check(const Args& args, App& app);
CommandResult cmd_update_boot_stage(const Args& args, App& app);
CommandResult cmd_update_clear_rollback_hold(const Args& args, App& app);
CommandResult cmd_update_is_version_blocked(const Args& args, App& app);
CommandResult cmd_update_mark_healthy(const Args& args, App& app);
CommandResult cmd_update_rollback_holds(const Args& args, App& app);
CommandResult cmd_update_rollback_targets(const Args& args, App& app);

}  // namespace velmo
