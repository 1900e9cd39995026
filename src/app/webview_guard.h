#pragma once
// Makes the web view's data folder under the data root usable, or falls back to the web view's
// own default folder: a folder still locked by left-over processes of an earlier run is freed.
#include <chrono>
#include <filesystem>
#include <optional>

namespace velmo {

struct WebviewGuardLimits {
  std::chrono::milliseconds sweep{5000};      // the sweep for left-over holders
  std::chrono::milliseconds reprobe{3000};    // waiting for the lock to clear afterwards
  std::chrono::milliseconds interval{100};    // between probes
  std::filesystem::path proc_root = "/proc";  // where processes are listed
};

// The folder to give the web view, or nothing for its default folder. Sets
// WEBVIEW2_USER_DATA_FOLDER to the folder when it is used. Lines go to standard error.
std::optional<std::filesystem::path> prepare_webview_folder(const std::filesystem::path& folder,
                                                            const WebviewGuardLimits& limits = {});

}  // namespace velmo
