#pragma once
// The built-in configuration of the window application: identity, the one window, the web security
// policy, what the page may ask of the desktop itself, and the update feed with its signature key.
// It is fixed at build time; nothing here changes while the program runs. The window application
// builds the context once at start-up, on its 8 MiB start-up thread, and keeps it for its lifetime.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message.h"

namespace velmo {

class AssetTable;

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string to_string() const;
};
// "1.52.0" → {1, 52, 0}; nothing for anything that is not three dot-separated decimal numbers.
std::optional<SemVer> parse_semver(std::string_view text);

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Velmo";  // the set-up hook and later the page replace it
  int width = 1280;
  int height = 840;
  int min_width = 960;
  int min_height = 640;
  std::optional<int> max_width, max_height;  // none: no upper limit
  std::optional<int> x, y;                   // none: no initial position
  bool center = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true, focusable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool drag_drop_enabled = true;
  bool create = true;
};

struct PackageInfo {
  std::string name = "Velmo Diza";
  SemVer version{1, 52, 0};
  std::string authors = "you";
  std::string description = "Velmo 桌面客户端";
  std::string package_name = "velmo";
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // "https://{host}/download/latest.json"; empty without a host
  std::string pubkey;                  // base64 of a minisign public-key file; empty: no key configured
  std::string install_mode = "passive";
  Json to_json() const;  // {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "passive"}}
};

// What the page may call of the desktop's own facilities besides the application's commands
// (which the dispatcher accepts without any grant): the application's version, the window's title
// and theme, event subscription, and the updater's check. Only for the window "main" and only for
// pages of the application's own origin.
class PermissionAuthority {
 public:
  PermissionAuthority(std::string window_label, std::vector<std::string> grants);
  // `facility` is "plugin|command", for instance "window|set_title".
  bool allows(std::string_view facility, std::string_view window_label, bool app_origin) const;
  const std::vector<std::string>& grants() const { return grants_; }

 private:
  std::string window_;
  std::vector<std::string> grants_;  // sorted
};

inline constexpr std::string_view kFacilityAppVersion = "app|version";
inline constexpr std::string_view kFacilitySetTitle = "window|set_title";
inline constexpr std::string_view kFacilitySetTheme = "window|set_theme";
inline constexpr std::string_view kFacilityListen = "event|listen";
inline constexpr std::string_view kFacilityUnlisten = "event|unlisten";
inline constexpr std::string_view kFacilityUpdaterCheck = "updater|check";

struct BuiltinConfig {
  std::string product_name = "Velmo Diza";
  std::string main_binary_name = "velmo";
  std::string version = "1.52.0";
  std::string identifier = "com.velmo.desktop";
  std::string dev_url = "http://localhost:5175/";  // development builds may load the page from here
  std::string frontend_dist = "../dist";
  std::string bundle_icon = "icons/icon.ico";
  WindowConfig window;
  UpdaterConfig updater;
};

struct AppContext {
  BuiltinConfig config;
  const AssetTable* assets = nullptr;  // must outlive the context (the embedded table always does)
  // The window icon as PNG bytes (the small cat of the asset table), or null when there is none.
  std::shared_ptr<const std::string> default_icon_png;
  PackageInfo package;
  PermissionAuthority permissions;
  Json plugin_config;  // {"updater": {...}}
  // The Content-Security-Policy header of the app's pages (with the inline theme script's hash).
  std::string content_security_policy;
};

// The build's update signature key (base64 of a minisign public-key file); empty without one.
std::string_view built_in_update_pubkey();

// Builds the context from the built-in configuration and the given asset table. Fails with a text
// when a built-in value does not parse (version, development URL, update key); the caller then
// writes a line to stderr and ends the process with code 101.
[[nodiscard]] std::expected<AppContext, std::string> make_app_context(const AssetTable& assets);
// The same with the embedded asset table.
[[nodiscard]] std::expected<AppContext, std::string> generated_app_context();

}  // namespace velmo
