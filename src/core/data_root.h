#pragma once
// The data root: the one folder under which the application keeps its state, set once per process.
#include <filesystem>
#include <optional>
#include <string>

namespace velmo {

inline constexpr const char* kAppIdentifier = "com.velmo.desktop";

// VELMO_DATA_DIR, else KRX_DATA_DIR: the first that is valid UTF-8 and non-empty after trimming
// Unicode white space, trimmed.
std::optional<std::filesystem::path> data_dir_override();

// Sets the data root when it is still unset; the first setter wins. Returns whether this call set it.
bool set_data_root(const std::filesystem::path& root);
// The data root, when set.
std::optional<std::filesystem::path> data_root();
// The data root, or "." while it is unset.
std::filesystem::path data_root_or_dot();

// Override, else the fixed per-user folder when a probe can write there; otherwise leaves it unset.
void choose_data_root();
// The window application's completion (set-up hook): choose_data_root, then the roaming
// application-data folder joined with the identifier, then a private temporary folder (0700).
void complete_data_root();

std::filesystem::path app_data_dir();
std::filesystem::path workspace_dir();
std::filesystem::path claude_home_dir();
std::filesystem::path logs_dir();
std::filesystem::path output_dir();
std::filesystem::path checkpoints_dir();
std::filesystem::path images_dir();
std::filesystem::path webview_data_dir();
// "archived" and "trash" are folders under the logs folder; any other name is the logs folder itself.
std::filesystem::path bucket_dir(const std::string& bucket);

}  // namespace velmo
