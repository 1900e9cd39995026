/*
 * Tests the folder for writing, then for a lock, and exports its path only on the two exits that
 * accept it; a refusal returns nothing and leaves the environment as it was. A locked folder gets
 * one sweep for its holders, then a timed wait in which the lock itself, not the sweep's result,
 * decides.
 */
#include "app/webview_guard.h"

#include <stdlib.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fs.h"
#include "platform/desktop/profile_lock.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

void line(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::optional<fs::path> use(const fs::path& folder) {
  ::setenv("WEBVIEW2_USER_DATA_FOLDER", folder.c_str(), 1);
  return folder;
}

}  // namespace

std::optional<fs::path> prepare_webview_folder(const fs::path& folder, const WebviewGuardLimits& limits) {
  const std::string shown = folder.string();
  if (!probe_dir_writable(folder)) {
    line(fmt::format("[paths] {} 写不进去，WebKit 缓存改用系统默认位置（会占一点主目录空间）\n", shown));
    return std::nullopt;
  }
  if (!desktop::profile_locked(folder)) return use(folder);

  line(fmt::format("[webview] {} 还被上一个进程攥着（多半是上次被强杀留下的孤儿）\n", shown));
  const auto sweep = desktop::kill_folder_holders(folder, limits.sweep, limits.proc_root);
  unsigned killed = sweep.killed;
  if (!sweep.error.empty()) {
    line("[webview] 读不了 /proc，这次先退回系统默认位置\n");
    killed = 0;
  } else if (sweep.timed_out) {
    line(fmt::format("[webview] 清理超时（{}），先不杀了\n",
                     fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(limits.sweep).count())));
    killed = 0;
  }

  // Runs whatever the sweep reported. With 3000 ms and 100 ms there are at most about 30 probes;
  // the deadline is tested before each sleep, so a zero `reprobe` gives up without probing.
  const auto deadline = MonoClock::now() + limits.reprobe;
  for (;;) {
    if (MonoClock::now() >= deadline) {
      line("[webview] 还是抢不回来，这次改用系统默认位置（会占一点主目录空间）。重启一次电脑就恢复。\n");
      line(fmt::format("[paths] {} 这次用不了，WebKit 缓存改用系统默认位置（会占一点主目录空间）\n", shown));
      return std::nullopt;
    }
    std::this_thread::sleep_for(limits.interval);
    if (!desktop::profile_locked(folder)) break;
  }
  line(fmt::format("[webview] 抢回来了（清了 {} 个孤儿进程）\n", killed));
  return use(folder);
}

}  // namespace velmo
