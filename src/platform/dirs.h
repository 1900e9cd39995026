#pragma once
// Per-user folders of this platform. Where a folder has a Windows-named environment variable
// (LOCALAPPDATA, ProgramData, ...), that variable wins when it is set (tests point it at a
// temporary folder); otherwise the XDG folders stand in.
#include <filesystem>
#include <optional>
#include <string>

namespace velmo::platform {

// The value of an environment variable when it is set (possibly empty).
std::optional<std::string> env_var(const char* name);

// $HOME, else the passwd entry of the current user.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME or ~/.local/share (stands in for RoamingAppData; APPDATA wins where set).
std::optional<std::filesystem::path> roaming_app_data_dir();
// LOCALAPPDATA where set, else $XDG_STATE_HOME or ~/.local/state.
std::optional<std::filesystem::path> local_app_data_dir();
// $XDG_DATA_HOME or ~/.local/share.
std::optional<std::filesystem::path> xdg_data_home();
// $XDG_STATE_HOME or ~/.local/state.
std::optional<std::filesystem::path> xdg_state_home();
// $XDG_CONFIG_HOME or ~/.config.
std::optional<std::filesystem::path> xdg_config_home();
// $XDG_CACHE_HOME or ~/.cache.
std::optional<std::filesystem::path> xdg_cache_home();
// $TMPDIR or /tmp.
std::filesystem::path temp_dir();

// Stands in for the fixed folder on drive D: ("D:\Velmo" -> $XDG_DATA_HOME/Velmo).
std::optional<std::filesystem::path> fixed_drive_dir(const std::string& name);

}  // namespace velmo::platform
