#pragma once
// The update-state folder shared by the window application and the runners: the apply-state record
// ("active.json" of a pending update, "rollback.json" of a rollback), the update log, and the
// whole-file JSON writer every state file of the folder goes through.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velmo {

// What one side of an update hands to the other. Every member is text; written in this order.
struct ApplyState {
  std::string install_dir;
  std::string executable;
  std::string installer;
  std::string version;          // the version the runner is to produce
  std::string current_version;  // optional on reading
  std::string backup_dir;
  std::string state_dir;
  std::string health_file;
  std::string progress_file;  // optional on reading
};

struct LoadedApplyState {
  std::filesystem::path path;  // the record's own path
  ApplyState state;
};

// LOCALAPPDATA where set, else $XDG_STATE_HOME (or ~/.local/state), joined with "VelmoCode/update-state".
std::optional<std::filesystem::path> update_state_dir();
// "active.json" in the update-state folder. Creates nothing.
std::optional<std::filesystem::path> active_state_path();

// The record from its text: the nine members above, each a string; "current_version" and
// "progress_file" may be absent; other members are ignored; a repeated member is an error. The
// error is the JSON reader's message.
[[nodiscard]] std::expected<ApplyState, std::string> parse_apply_state_text(std::string_view text);
// The same from a file; a missing or unreadable file is an error with the OS text.
[[nodiscard]] std::expected<ApplyState, std::string> parse_apply_state(const std::filesystem::path& path);
OrderedJson apply_state_json(const ApplyState& state);

// Nothing when the folder cannot be determined or "active.json" is not a regular file;
// "读取更新状态失败：{}" when it exists but cannot be read or parsed.
[[nodiscard]] std::expected<std::optional<LoadedApplyState>, std::string> load_apply_state();

// Creates the file's folder with its parents, then replaces the file whole with the value as pretty
// JSON (two spaces, no final line break).
std::expected<void, std::string> write_json_via_tmp(const std::filesystem::path& path, const OrderedJson& value);
std::expected<void, std::string> write_apply_state(const std::filesystem::path& path, const ApplyState& state);

// Appends "[{ms}] {text}\n" to "update.log" beside `file_in_state_dir`, creating the folder.
[[nodiscard]] std::expected<void, std::string> append_update_log(const std::filesystem::path& file_in_state_dir,
                                                                 std::string_view text);

// Bytes beneath a path: links count 0 and are never followed, unreadable entries are skipped.
uint64_t dir_size(const std::filesystem::path& path);

// Milliseconds since 1970, 0 for a clock before it.
uint64_t now_ms();

}  // namespace velmo
