#pragma once
// The two lists that keep an update from being offered again: the circuit breaker (versions the
// applier had to undo) and the rollback holds (versions the user left by rolling back). Both live
// in the update-state folder; a missing or damaged file reads as an empty list.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "update/apply_state.h"

namespace velmo {

struct CircuitEntry {
  std::string version;
  uint64_t failed_at_ms = 0;
  std::string reason;  // "健康检查失败" or "新版无法启动"
};

struct HoldEntry {
  std::string version;
  uint64_t held_at_ms = 0;
  std::string rolled_back_to;
};

std::expected<std::vector<CircuitEntry>, std::string> load_circuit_entries(const std::filesystem::path& path);
// Appends an entry for the state's version to "circuit-breaker.json" in its `state_dir`.
// "写入熔断表失败：{}".
std::expected<void, std::string> record_circuit_break(const ApplyState& state, std::string_view reason);

std::vector<HoldEntry> load_rollback_holds(const std::filesystem::path& state_dir);
std::expected<void, std::string> save_rollback_holds(const std::filesystem::path& path,
                                                     const std::vector<HoldEntry>& holds);
// Puts the held version last with a fresh time; an empty held version is ignored. "写入暂缓表失败：{}".
std::expected<void, std::string> record_rollback_hold(const std::filesystem::path& state_dir, std::string_view held,
                                                      std::string_view rolled_back_to);
OrderedJson hold_json(const HoldEntry& h);

// The page's commands. Without an update-state folder: false, [] and success.
bool update_is_version_blocked(std::string_view version);
std::vector<HoldEntry> update_rollback_holds();
std::expected<void, std::string> update_clear_rollback_hold(std::string_view version);

}  // namespace velmo
