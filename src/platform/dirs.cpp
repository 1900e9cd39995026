/*
 * Finds per-user folders from environment variables, with fallbacks under the home folder. The XDG
 * lookups share xdg_or_home, which relies on home_dir; the application data lookups fall back to
 * those in turn. Nothing here creates a folder or checks that it exists.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velmo::platform {

namespace fs = std::filesystem;

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

// A variable set to an empty string counts as unset.
std::optional<fs::path> non_empty_env(const char* name) {
  auto v = env_var(name);
  if (!v || v->empty()) return std::nullopt;
  return fs::path(*v);
}

std::optional<fs::path> xdg_or_home(const char* var, const char* rel) {
  // A relative value is ignored: XDG_DATA_HOME=data still gives .local/share under the home
  // folder.
  if (auto p = non_empty_env(var); p && p->is_absolute()) return p;
  if (auto h = home_dir()) return *h / rel;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = non_empty_env("HOME")) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it knows no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // A missing entry returns 0 with `out` null, so both are tested. pw_dir points into `buf`, so
  // the path is copied before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr && out->pw_dir)
    return fs::path(out->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> xdg_data_home() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> xdg_state_home() { return xdg_or_home("XDG_STATE_HOME", ".local/state"); }
std::optional<fs::path> xdg_config_home() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> xdg_cache_home() { return xdg_or_home("XDG_CACHE_HOME", ".cache"); }

std::optional<fs::path> roaming_app_data_dir() {
  if (auto p = non_empty_env("APPDATA")) return p;
  return xdg_data_home();
}

// Falls back to the state folder, whereas the roaming variant uses the data folder.
std::optional<fs::path> local_app_data_dir() {
  if (auto p = non_empty_env("LOCALAPPDATA")) return p;
  return xdg_state_home();
}

fs::path temp_dir() {
  if (auto p = non_empty_env("TMPDIR"); p && p->is_absolute()) return *p;
  return "/tmp";
}

// An absolute `name` would replace the data folder, as path's / operator does.
std::optional<fs::path> fixed_drive_dir(const std::string& name) {
  if (auto d = xdg_data_home()) return *d / name;
  return std::nullopt;
}

}  // namespace velmo::platform
