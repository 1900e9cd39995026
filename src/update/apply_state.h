#pragma once
// The pending update's state record ("active.json" in the update-state folder) and the update log
// beside it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// The update-state record as far as start-up reads it.
struct ApplyState {
  std::string version;        // the version the pending update installs
  std::string health_file;    // path of the health marker; its folder also holds the boot-progress file
  std::string progress_file;  // path of the boot-progress file; may be empty
};

struct LoadedApplyState {
  std::filesystem::path path;  // the record's own path
  ApplyState state;
};

// LOCALAPPDATA where set, else $XDG_STATE_HOME (or ~/.local/state), joined with "VelmoCode/update-state".
std::optional<std::filesystem::path> update_state_dir();

// Parses the record's text ("version" and "health_file" required, "progress_file" optional).
[[nodiscard]] std::expected<ApplyState, std::string> parse_apply_state(std::string_view text);

// Nothing when the folder cannot be determined or "active.json" is not a regular file;
// "读取更新状态失败：{}" when it exists but cannot be read or parsed.
[[nodiscard]] std::expected<std::optional<LoadedApplyState>, std::string> load_apply_state();

// Appends "[{ms}] {text}\n" to "update.log" beside `file_in_state_dir`, creating the folder.
[[nodiscard]] std::expected<void, std::string> append_update_log(const std::filesystem::path& file_in_state_dir,
                                                                 std::string_view text);

}  // namespace velmo
