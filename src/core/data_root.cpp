/*
 * Settles the one folder that holds the application's state and builds the subfolder paths from
 * it. Candidates are tried in order: an environment variable, a fixed folder that passes a write
 * probe, the roaming application-data folder, then a temporary one. set_data_root stores the
 * winner behind a once flag, and the path getters read it without a lock. A getter called before a
 * root is set answers relative to the current folder, so the choice has to come first.
 */
#include "core/data_root.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "core/fs.h"
#include "core/text.h"
#include "platform/dirs.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

std::once_flag g_once;
const fs::path* g_root = nullptr;  // written once under g_once, then read-only
std::atomic<bool> g_root_set{false};

std::optional<fs::path> env_override(const char* name) {
  auto v = platform::env_var(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  auto t = trim_ws(*v);
  // A blank variable counts as unset, so VELMO_DATA_DIR holding two spaces lets KRX_DATA_DIR
  // decide.
  if (t.empty()) return std::nullopt;
  return fs::path(std::string(t));
}

}  // namespace

std::optional<fs::path> data_dir_override() {
  if (auto p = env_override("VELMO_DATA_DIR")) return p;
  return env_override("KRX_DATA_DIR");
}

bool set_data_root(const fs::path& root) {
  bool mine = false;
  std::call_once(g_once, [&] {
    g_root = new fs::path(root);  // lives for the process
    // The pointer is written before this release store, so a reader whose acquire load sees true
    // also sees the finished path.
    g_root_set.store(true, std::memory_order_release);
    mine = true;
  });
  return mine;
}

std::optional<fs::path> data_root() {
  if (!g_root_set.load(std::memory_order_acquire)) return std::nullopt;
  return *g_root;
}

fs::path data_root_or_dot() {
  if (auto r = data_root()) return *r;
  return ".";
}

void choose_data_root() {
  if (data_root()) return;
  if (auto o = data_dir_override()) {
    set_data_root(*o);
    return;
  }
  if (auto fixed = platform::fixed_drive_dir("Velmo"); fixed && probe_dir_writable(*fixed)) set_data_root(*fixed);
}

void complete_data_root() {
  choose_data_root();
  if (data_root()) return;
  if (auto roaming = platform::roaming_app_data_dir()) {
    set_data_root(*roaming / kAppIdentifier);
    return;
  }
  // Last resort: a private folder of our own, never the shared temporary folder itself.
  std::string templ = (platform::temp_dir() / "velmo-data-XXXXXX").string();
  // mkdtemp fills in the six X's inside templ itself, so afterwards templ names the folder that
  // was made.
  if (::mkdtemp(templ.data()) != nullptr) {
    set_data_root(templ);
  } else {
    set_data_root(platform::temp_dir());
  }
}

fs::path app_data_dir() { return data_root_or_dot() / "app-data"; }
fs::path workspace_dir() { return data_root_or_dot() / "workspace"; }
fs::path claude_home_dir() { return data_root_or_dot() / "claude-home"; }
fs::path logs_dir() { return data_root_or_dot() / "logs"; }
fs::path output_dir() { return data_root_or_dot() / "输出"; }
fs::path checkpoints_dir() { return data_root_or_dot() / "checkpoints"; }
fs::path images_dir() { return data_root_or_dot() / "images"; }
fs::path webview_data_dir() { return data_root_or_dot() / "webview2"; }

fs::path bucket_dir(const std::string& bucket) {
  if (bucket == "archived") return logs_dir() / "archived";
  if (bucket == "trash") return logs_dir() / "trash";
  return logs_dir();
}

}  // namespace velmo
