/*
 * Holds the entry points that the runner process executes for its update and rollback modes. Each
 * finds the apply-state record through "--state"; the update passes its arguments and the public
 * key on to apply_update_with, while the rollback runs here. The rollback checks the backup, waits
 * until the executable is free, restores, records a hold on the version it left and starts the
 * restored program. Its exit code is 0 for success, 1 for a logged failure and 2 when no record
 * path was given.
 */
#include "update/mode_entries.h"

#include <fmt/format.h>

#include "update/applier.h"
#include "update/apply_state.h"
#include "update/holds.h"
#include "update/install_tree.h"
#include "update/launch.h"
#include "update/rollback.h"
#include "update/runner_support.h"

namespace velmo {

namespace fs = std::filesystem;

// The loop stops one short of the end, so a final "--state" without a value is not matched. The
// first pair wins.
std::optional<fs::path> state_path_arg(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--state") return fs::path(args[i + 1]);
  return std::nullopt;
}

int apply_update(const std::vector<std::string>& args, std::string_view pubkey) {
  ApplierOptions options;
  options.pubkey = std::string(pubkey);
  return apply_update_with(args, options);
}

int rollback_to_backup(const std::vector<std::string>& args) { return rollback_to_backup_with(args, kExeReleaseTimeout); }

int rollback_to_backup_with(const std::vector<std::string>& args, std::chrono::milliseconds release_timeout) {
  auto state_path = state_path_arg(args);
  if (!state_path) return 2;
  // Every exit after the path is known goes through here and removes the record, so one record
  // serves one run. The log line has to come first.
  auto finish = [&](int code) {
    std::error_code ec;
    fs::remove(*state_path, ec);
    return code;
  };
  auto log = [&](const std::string& text) { (void)append_update_log(*state_path, text); };

  auto state = parse_apply_state(*state_path);
  if (!state) {
    log(fmt::format("回退失败：读取回退状态失败：{}", state.error()));
    return finish(1);
  }
  const fs::path install(state->install_dir);
  const fs::path exe = install / state->executable;
  const fs::path backup(state->backup_dir);

  // A failure that left the installation as it was: its version comes back once it is free.
  auto fail_untouched = [&](const std::string& message) {
    log(fmt::format("回退失败：{}", message));
    // Starts the installed version only if its executable was released in time; the exit code is 1
    // either way.
    if (wait_for_exe_release(exe, release_timeout)) (void)start_detached(exe);
    return finish(1);
  };

  // A backup that is gone or incomplete ends the run at once: nothing was touched and nothing is
  // waited for.
  auto fail_at_once = [&](const std::string& message) {
    log(fmt::format("回退失败：{}", message));
    return finish(1);
  };
  std::error_code ec;
  if (!fs::is_directory(backup, ec)) return fail_at_once(fmt::format("备份目录不在了：{}", state->backup_dir));
  // Both the executable and the snapshot file must be present before the backup counts as usable.
  if (!fs::is_regular_file(backup / state->executable, ec) || !fs::is_regular_file(backup / kBackupSnapshotName, ec))
    return fail_at_once(fmt::format("备份里没有 {}，不敢拿它替换当前安装", state->executable));
  remove_staging_leftovers(install);
  // Checked before the wait, so an installation that cannot be exchanged is found out early.
  if (auto x = check_atomic_replace(install); !x) return fail_untouched(x.error());
  if (auto w = wait_for_exe_release(exe, release_timeout); !w) {
    log(fmt::format("回退失败：{}", w.error()));
    // The executable is still in use, so nothing is restored and no second instance is started.
    return finish(1);
  }
  log(fmt::format("开始回退：{} → {}", state->current_version, state->version));
  if (auto r = restore_from_backup(*state, fmt::format("用户手动回到 {}", state->version)); !r)
    return fail_untouched(r.error());
  log(fmt::format("回退完成：现在是 {}，原来的 {} 已挪成 .failed-<时间戳> 目录", state->version, state->current_version));
  // Comes after the exchange: a hold that cannot be written is only logged, because the restored
  // version is already in place.
  if (auto h = record_rollback_hold(state->state_dir, state->current_version, state->version); h)
    log(fmt::format("已暂缓 {}：不再自动提示升级到它（设置里可以放开）", state->current_version));
  else
    log(fmt::format("暂缓表没写成（不影响回退）：{}", h.error()));
  // The path is the same as before, but it now leads to the restored version. If the start fails,
  // the code is 1 although the rollback itself stands.
  if (auto s = start_detached(exe); !s) {
    log(fmt::format("回退失败：恢复后启动旧版失败：{}", s.error()));
    return finish(1);
  }
  return finish(0);
}

}  // namespace velmo
