/*
 * Replaces an installed version with a downloaded package and puts the old one back if the new one
 * does not come up. The run reads a state file, takes the backup folder as a lock, copies and
 * verifies the installation there, then checks and unpacks the package into a staging folder. One
 * exchange swaps staging and installation; until then a failure leaves the installation as it was,
 * and after it the way back is the verified backup. The new version gets two starts to produce its
 * health file before the undo runs. The order of backup, flush, swap and health check is what
 * makes each step reversible.
 */
#include "update/applier.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/version_marker.h"
#include "update/apply_state.h"
#include "core/crash_points.h"
#include "update/holds.h"
#include "update/install_tree.h"
#include "update/launch.h"
#include "update/mode_entries.h"
#include "update/retention.h"
#include "update/rollback.h"
#include "update/updater.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// 2 GiB, the least free space asked for however small the installation is.
constexpr uint64_t kMinBackupFree = uint64_t{2} << 30;
constexpr const char* kUnsupportedEntry = "更新包含不支持的链接或特殊文件";

struct ArchiveCloser {
  void operator()(archive* a) const {
    if (a) archive_read_free(a);
  }
};
struct WriterCloser {
  void operator()(archive* a) const {
    if (a) archive_write_free(a);
  }
};

// The claim file names the applier that made BACKUP; a later applier reads it to tell a running
// update from a leftover.
enum class ClaimOwner { live, gone };
// Retries up to ten times with nine pauses, because the backup folder is created before its claim
// is written and a reader can arrive in between. Unreadable or malformed text counts as not yet
// written; "+123\n" reads as 123. The first well-formed number decides, and without one the owner
// is taken as gone.
ClaimOwner read_claim(const fs::path& claim, std::chrono::milliseconds poll) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(poll);
    auto text = read_file(claim);
    if (!text) continue;
    std::string_view t = *text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (t.starts_with('+')) t.remove_prefix(1);
    uint32_t pid = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) continue;
    return pid != 0 && process_alive(static_cast<pid_t>(pid)) ? ClaimOwner::live : ClaimOwner::gone;
  }
  return ClaimOwner::gone;
}

bool same_file_system(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

}  // namespace

// Unpacks a gzip-compressed tar held in memory into `dest`, which must not exist yet since mkdir
// has to create it. Any libarchive result other than ARCHIVE_OK, warnings included, ends the run.
// What was written by then stays on disk, so the caller has to remove `dest` after an error.
std::expected<void, std::string> unpack_package(std::string_view bytes, const fs::path& dest) {
  std::unique_ptr<archive, ArchiveCloser> in(archive_read_new());
  std::unique_ptr<archive, WriterCloser> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(std::string("libarchive: out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Every name is checked to stay below `dest` and is then written there by its full path (so the
  // absolute-path guard cannot apply); links are refused before they reach the disk.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(fmt::format("libarchive: {}", archive_error_string(in.get())));
  if (::mkdir(dest.c_str(), 0755) != 0) return std::unexpected(os_error_text(errno));
  archive_entry* entry = nullptr;
  bool any = false;
  for (;;) {
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected(fmt::format("libarchive: {}", archive_error_string(in.get())));
    const mode_t type = archive_entry_filetype(entry);
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) || archive_entry_symlink(entry))
      return std::unexpected(std::string(kUnsupportedEntry));
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./")) name.erase(0, 2);
    // The archive's own root entry, "./" or ".", is skipped because mkdir already made it. It does
    // not count as content, so a package holding nothing else is reported as empty.
    if (name.empty() || name == ".") continue;
    // Normalising first exposes climbs hidden inside a name: "a/../../b" becomes "../b" and is
    // refused, while "a/../b" becomes "b" and passes.
    const fs::path rel = fs::path(name).lexically_normal();
    if (rel.is_absolute() || rel.empty() || *rel.begin() == "..")
      return std::unexpected(fmt::format("更新包里有越界的路径：{}", name));
    const std::string target = (dest / rel).string();
    archive_entry_set_pathname(entry, target.c_str());
    // Drops write permission for group and others as well as the set-id and sticky bits: 0777
    // becomes 0755, 0666 becomes 0644.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return std::unexpected(fmt::format("libarchive: {}", archive_error_string(out.get())));
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(in.get(), &buf, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) return std::unexpected(fmt::format("libarchive: {}", archive_error_string(in.get())));
      if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
        return std::unexpected(fmt::format("libarchive: {}", archive_error_string(out.get())));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return std::unexpected(fmt::format("libarchive: {}", archive_error_string(out.get())));
    any = true;
  }
  // Closing applies what libarchive postpones, such as final folder permissions, so its result has
  // to be checked before reporting success.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return std::unexpected(fmt::format("libarchive: {}", archive_error_string(out.get())));
  if (!any) return std::unexpected(std::string("更新包是空的"));
  return {};
}

// Answers true once the marker exists, and false when the child has exited or the time is up. On a
// time-out the child and its process group are killed and the child is reaped before returning, so
// a second attempt or a restore does not run beside it. An empty marker path can never report
// health.
bool wait_for_health_file(const fs::path& marker, pid_t child, std::chrono::milliseconds timeout,
                          std::chrono::milliseconds poll) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= timeout) {
      (void)::kill(-child, SIGKILL);
      (void)::kill(child, SIGKILL);
      int status = 0;
      (void)::waitpid(child, &status, 0);
      return false;
    }
    std::error_code ec;
    // The marker is looked at before the exit status, so a child that wrote it and then ended
    // still counts as healthy.
    if (!marker.empty() && fs::is_regular_file(marker, ec)) return true;
    int status = 0;
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child || r < 0) return false;
    std::this_thread::sleep_for(poll);
  }
}

int apply_update_with(const std::vector<std::string>& args, const ApplierOptions& opt) {
  const auto state_path = state_path_arg(args);
  // The log is located through the state path, so without one there is nowhere to write and only
  // the exit code tells.
  if (!state_path) return 2;
  auto log = [&](const std::string& text) { (void)append_update_log(*state_path, text); };
  auto remove_state = [&] {
    std::error_code ec;
    fs::remove(*state_path, ec);
  };

  auto state = parse_apply_state(*state_path);
  if (!state) {
    log(fmt::format("更新失败：读取状态失败：{}", state.error()));
    remove_state();
    return 1;
  }
  const fs::path install = fs::path(state->install_dir).lexically_normal();
  const fs::path exe = install / state->executable;
  const fs::path backup = fs::path(state->backup_dir).lexically_normal();
  // The claim lies beside the state file, outside the backup, so it is not part of the compared
  // tree. A backup folder named "b1" gives ".claim-b1.pid".
  const fs::path claim = state_path->parent_path() /
                         fmt::format(".claim-{}.pid", backup.has_filename() ? backup.filename().string() : "backup");
  // These three flags tell `finish` how far the run got: whether the backup folder is this run's
  // to clean up, whether it is complete enough to keep, and whether the executable has already
  // been waited for.
  bool own_backup = false;
  bool backup_verified = false;
  bool exe_released = false;

  // Ends the run. A failure that left INSTALL as it was starts the installed version again once
  // it is free (the window application has quit).
  auto finish = [&](int code, const std::string& message, bool restart_installed) {
    if (own_backup) {
      std::error_code ec;
      // An unverified backup is a half-finished copy and goes; a verified one stays, after success
      // as well as failure. The claim is removed either way.
      if (!backup_verified) fs::remove_all(backup, ec);
      fs::remove(claim, ec);
    }
    if (code != 0) log(fmt::format("更新失败：{}", message));
    // The state file is kept only for this one message, so its opening words and the text in the
    // branch for a live claim must change together.
    if (!message.starts_with("另一次更新正在进行")) remove_state();
    if (restart_installed && (exe_released || wait_for_exe_release(exe, opt.release_timeout)))
      (void)start_detached(exe);
    return code;
  };
  auto fail = [&](const std::string& message) { return finish(1, message, true); };

  std::error_code ec;
  if (backup.has_parent_path()) {
    fs::create_directories(backup.parent_path(), ec);
    if (ec) return fail(fmt::format("创建备份根目录失败：{}", os_error_text(ec)));
  }
  // mkdir either creates the folder or fails with EEXIST, so of two runs with the same backup path
  // only one gets past here. It therefore serves as the lock, and an existing folder is never
  // reused or deleted.
  if (::mkdir(backup.c_str(), 0700) != 0) {
    const int err = errno;
    if (err != EEXIST) return fail(fmt::format("创建备份目录失败：{}", os_error_text(err)));
    if (read_claim(claim, opt.claim_poll) == ClaimOwner::live)
      return finish(1, "另一次更新正在进行，或备份目录已存在（拒绝覆盖），已取消", false);
    return fail("备份目录已存在（上一次更新留下的，不是本次建的，拒绝覆盖），已取消");
  }
  own_backup = true;
  (void)write_atomic(claim, std::to_string(::getpid()));

  remove_staging_leftovers(install);
  if (auto x = check_atomic_replace(install, opt.exchange); !x) return fail(x.error());
  // When the executable is not released the old version may still be running, so this failure does
  // not start it again.
  if (auto w = wait_for_exe_release(exe, opt.release_timeout); !w) return finish(1, w.error(), false);
  exe_released = true;
  if (!state->current_version.empty()) log(fmt::format("开始升级：{} → {}", state->current_version, state->version));

  // Sizes first, for the free-space rule; the contents are hashed from the bytes the backup copies.
  auto old_tree = scan_install_sizes(install);
  if (!old_tree) return fail(fmt::format("读取旧版目录失败：{}", old_tree.error()));
  uint64_t total = 0;
  for (const auto& [_, f] : *old_tree) total += f.size;
  // Asks for the tree's size plus a fifth. 5 GiB needs 6 GiB, while 1 GiB would need 1.2 GiB and
  // is raised to the 2 GiB floor. Sizes whose sixfold would overflow ask for the maximum instead.
  uint64_t need = total > UINT64_MAX / 6 ? UINT64_MAX : total * 6 / 5;
  need = std::max(need, kMinBackupFree);
  auto free = disk_free_bytes(backup);
  if (!free) return fail(free.error());
  if (*free < need) return fail("备份盘空间不足，取消更新");
  if (auto c = copy_install_tree(install, backup, &*old_tree); !c)
    return fail(fmt::format("备份安装目录失败，半成品已清理：{}", c.error()));
  crash_point("backup-copy");
  // The backup is read back from its folder and compared with the record of the old tree, so a bad
  // copy is noticed while the installation is still untouched.
  auto copy = scan_install_tree(backup);
  if (!copy) return fail(fmt::format("读取备份失败，半成品已清理：{}", copy.error()));
  if (!compare_install_trees(*copy, *old_tree)) return fail("备份校验失败，半成品已清理，取消安装");
  if (auto w = write_json_via_tmp(backup / kBackupSnapshotName, tree_snapshot_json(*copy)); !w)
    return fail(fmt::format("备份安装目录失败，半成品已清理：{}", w.error()));
  // From here `finish` keeps the backup. The undo after the swap depends on that.
  backup_verified = true;

  // The package is checked again right before it is unpacked: the file on disk is what counts.
  const fs::path staging = sibling_folder(install, "staging", now_ms());
  auto discard_staging = [&] {
    std::error_code rec;
    fs::remove_all(staging, rec);
  };
  {
    auto key = parse_minisign_pubkey(opt.pubkey);
    if (!key) return fail(fmt::format("启动安装器失败：{}", key.error()));
    auto package = read_file(state->installer);
    if (!package) return fail(fmt::format("启动安装器失败：{}", package.error()));
    auto sig = read_file(fmt::format("{}.minisig", state->installer));
    if (!sig) return fail(fmt::format("启动安装器失败：{}", sig.error()));
    if (auto v = verify_package(*key, *package, *sig, state->version); !v)
      return fail(fmt::format("启动安装器失败：{}", v.error()));
    crash_point("unpacking");
    if (auto u = unpack_package(*package, staging); !u) {
      discard_staging();
      return fail(fmt::format("启动安装器失败：{}", u.error()));
    }
  }
  // The unpacked executable must itself carry the version named in the state; a mismatch ends the
  // run before the swap.
  const auto unpacked_version = exe_file_version(staging / state->executable);
  if (!unpacked_version || *unpacked_version != state->version) {
    discard_staging();
    return fail("安装失败，已恢复旧版");
  }
  // The backup and the new tree reach the disk before the installation changes: one flush of each
  // file system (not one per file).
  for (const fs::path& p : {backup, staging}) {
    if (auto s = sync_file_system(p); !s) {
      discard_staging();
      return fail(fmt::format("启动安装器失败：{}", s.error()));
    }
    // One flush covers both folders when they share a file system, so the second pass is needed
    // only when the backup lies on another one.
    if (same_file_system(backup, staging)) break;
  }
  crash_point("before-swap");
  // After a successful exchange the staging path holds the old tree and the install path the new
  // one. Before this line `discard_staging` deletes new files, after it old ones.
  if (opt.exchange(staging, install) != 0) {
    const int err = errno;
    discard_staging();
    return fail(fmt::format("安装目录不能原子替换，取消更新：{}", os_error_text(err)));
  }
  crash_point("after-swap");
  (void)sync_folder(install.parent_path());
  // The old tree (BACKUP holds it) is removed by a process of its own while the new version starts,
  // so neither the start nor the end of this run waits for thousands of deletions. Whatever it does
  // not get to is a staging leftover that the next runner removes.
  if (!spawn_detached("/bin/rm", {"-rf", "--", staging.string()})) discard_staging();

  // From here INSTALL holds the new version; an undo puts the backup back.
  // The version is blocked first, so a failed restore or launch still keeps it from coming back.
  auto undo = [&](const char* reason, const char* circuit_reason, const std::string& message) {
    auto blocked = record_circuit_break(*state, circuit_reason);
    if (auto r = restore_from_backup(*state, reason); !r) return finish(1, r.error(), false);
    if (auto s = start_detached(exe); !s)
      return finish(1, fmt::format("恢复后启动旧版失败：{}", s.error()), false);
    return finish(1, blocked ? message : blocked.error(), false);
  };
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // A marker left by an earlier run or by the first attempt would pass for the health of the
    // process about to start.
    if (!state->health_file.empty()) fs::remove(state->health_file, ec);
    auto child = spawn_detached(exe);
    if (!child) {
      // A failed start uses up an attempt just as a failed health check does; the undo here runs
      // only when the second start fails.
      if (attempt == 2)
        return undo("新版连续两次无法启动", "新版无法启动",
                    fmt::format("新版连续两次无法启动，已恢复旧版并熔断该版本：{}", child.error()));
      continue;
    }
    crash_point("health-wait");
    if (wait_for_health_file(state->health_file, *child, opt.health_timeout, opt.health_poll))
      return finish(0, "", false);
  }
  return undo("新版连续两次健康检查失败", "健康检查失败", "新版不健康，已恢复旧版并熔断该版本");
}

}  // namespace velmo
