/*
 * Takes an update or a rollback from the request to a started runner process. Both paths end in
 * hand_off_to_runner, which writes the apply-state record, copies this executable into a runner
 * folder and starts the copy with the path of that record. An update first passes the manifest,
 * version, disk-space and folder-exchange checks, then downloads and stores the package. A
 * rollback only has to find its backup and pass the exchange check. The first failing step returns
 * its message and ends the sequence.
 */
#include "update/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/build_info.h"
#include "core/fs.h"
#include "core/version_marker.h"
#include "platform/dirs.h"
#include "platform/process_info.h"
#include "update/install_tree.h"
#include "update/retention.h"
#include "update/rollback.h"
#include "update/runner_support.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunnerName = "velmo-runner";

// One set per HandOff kind. The sets are filled by position, so a new field has to go at the same
// place in both. Texts holding "{}" pass through with(); no_folder and no_name are returned as
// they stand.
struct HandOffTexts {
  const char* mode;
  const char* state_file;
  const char* no_path;
  const char* no_folder;
  const char* no_name;
  const char* state_dir;
  const char* runner_dir;
  const char* write_state;
  const char* copy_runner;
  const char* start_runner;
};

constexpr HandOffTexts kUpdateTexts{"--apply-update",       "active.json",          "获取当前程序路径失败：{}",
                                    "当前程序没有安装目录", "当前程序没有文件名",   "创建更新状态目录失败：{}",
                                    "创建更新执行器目录失败：{}", "写入更新状态失败：{}", "复制更新执行器失败：{}",
                                    "启动更新执行器失败：{}"};
constexpr HandOffTexts kRollbackTexts{"--rollback",         "rollback.json",        "找不到自己的位置：{}",
                                      "主程序没有所在目录", "主程序没有文件名",     "创建回退状态目录失败：{}",
                                      "创建回退执行器目录失败：{}", "写入回退状态失败：{}", "复制回退执行器失败：{}",
                                      "启动回退执行器失败：{}"};

// The frame is chosen at run time, so fmt cannot check it while compiling. It gets exactly one
// argument: a frame with a second "{}" would throw.
std::string with(const char* frame, const std::string& detail) { return fmt::format(fmt::runtime(frame), detail); }

// Writes `bytes` to `target` through "{target}.part": synced before the rename, so the stored name
// only ever holds the whole, verified file.
std::expected<void, std::string> store_synced(const fs::path& target, std::string_view bytes, const char* write_frame,
                                              const char* commit_frame) {
  // The part file sits in the target's own folder, so the rename stays within one file system and
  // replaces an older target in one step.
  const fs::path part = fmt::format("{}.part", target.string());
  // O_TRUNC drops what an interrupted run left in the part file, and O_NOFOLLOW makes the open
  // fail if that name is a symbolic link.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(with(write_frame, os_error_text(errno)));
  size_t done = 0;
  // write may take fewer bytes than offered: with 10 bytes and a first write of 4, the next call
  // starts at offset 4 and offers 6. A call interrupted by a signal is repeated from the same
  // offset.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(with(write_frame, os_error_text(err)));
    }
    done += static_cast<size_t>(n);
  }
  // Has to succeed before the rename; otherwise a power loss could leave the final name on a file
  // whose contents never reached the disk.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(with(write_frame, os_error_text(err)));
  }
  ::close(fd);
  if (::rename(part.c_str(), target.c_str()) != 0) return std::unexpected(with(commit_frame, os_error_text(errno)));
  return {};
}

}  // namespace

// A place that cannot be determined stays empty here. The functions that take the places decide
// whether that ends their work.
UpdatePlaces update_places_of_process() {
  UpdatePlaces p;
  p.exe = platform::current_exe_path();
  p.state_dir = update_state_dir();
  if (auto base = platform::local_app_data_dir()) p.runner_root = *base / "VelmoCode" / "update-runner";
  p.download_root = update_download_root();
  p.backup_root = update_backup_root();
  p.current_version = app_version();
  return p;
}

// Divides by 2^30: 5905580032 bytes give "5.5".
std::string gib_one_decimal(uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30));
}

// Tries the real operation on two empty folders next to the installation, for example
// "app.probe-1234-a" and "app.probe-1234-b" for a folder "app" and process 1234. This shows that
// the parent folder accepts new entries and that its file system supports the exchange, without
// touching the installation.
std::expected<void, std::string> check_atomic_replace(const fs::path& install, const FolderExchange& exchange) {
  const fs::path folder = install.lexically_normal();
  const fs::path parent = folder.parent_path();
  const std::string base = fmt::format("{}.probe-{}-", folder.filename().string(), ::getpid());
  const fs::path a = parent / fmt::format("{}a", base), b = parent / fmt::format("{}b", base);
  std::error_code ec;
  // A process with the same id may have left probes behind, and mkdir would fail on an existing
  // name.
  fs::remove_all(a, ec);
  fs::remove_all(b, ec);
  // Takes the error as a value, so the clean-up calls cannot change the errno that gets reported.
  auto refuse = [&](int err) {
    std::error_code rec;
    fs::remove_all(a, rec);
    fs::remove_all(b, rec);
    return std::unexpected(fmt::format("安装目录不能原子替换，取消更新：{}", os_error_text(err)));
  };
  if (::mkdir(a.c_str(), 0700) != 0) return refuse(errno);
  if (::mkdir(b.c_str(), 0700) != 0) return refuse(errno);
  if ((exchange ? exchange(a, b) : exchange_folders(a, b)) != 0) return refuse(errno);
  fs::remove_all(a, ec);
  fs::remove_all(b, ec);
  return {};
}

// The order matters: folders, record, runner copy, start. The runner gets only the record's path
// on its command line, so the record must be complete on disk before the process starts.
std::expected<void, std::string> hand_off_to_runner(HandOff kind, const UpdatePlaces& places,
                                                    std::string_view runner_folder_name,
                                                    const std::function<void(ApplyState&)>& make_record) {
  const HandOffTexts& t = kind == HandOff::update ? kUpdateTexts : kRollbackTexts;
  if (!places.exe) return std::unexpected(with(t.no_path, os_error_text(ENOENT)));
  const fs::path exe = *places.exe;
  if (!exe.has_parent_path()) return std::unexpected(std::string(t.no_folder));
  if (!exe.has_filename()) return std::unexpected(std::string(t.no_name));
  if (!places.state_dir || !places.runner_root) return std::unexpected(std::string("找不到 LOCALAPPDATA"));
  // An update passes its version as the folder name, a rollback passes "rollback-{ms}", so the two
  // kinds use different runner folders.
  const fs::path runner_dir = *places.runner_root / std::string(runner_folder_name);
  std::error_code ec;
  fs::create_directories(*places.state_dir, ec);
  if (ec) return std::unexpected(with(t.state_dir, os_error_text(ec)));
  fs::create_directories(runner_dir, ec);
  if (ec) return std::unexpected(with(t.runner_dir, os_error_text(ec)));

  ApplyState record;
  record.install_dir = exe.parent_path().string();
  record.executable = exe.filename().string();
  record.state_dir = places.state_dir->string();
  // Runs after the three common fields are set because the update's callback builds its paths from
  // state_dir.
  make_record(record);
  const fs::path state_file = *places.state_dir / t.state_file;
  if (auto w = write_apply_state(state_file, record); !w) return std::unexpected(with(t.write_state, w.error()));

  // Copied beside its final name and renamed over it, so a runner copy that is still running is
  // never rewritten in place.
  const fs::path runner = runner_dir / kRunnerName;
  const fs::path fresh = runner_dir / fmt::format("{}.tmp", kRunnerName);
  // Both calls report through the same ec: a failed copy skips the rename, and the check below
  // covers either one.
  fs::copy_file(exe, fresh, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(fresh, runner, ec);
  if (ec) return std::unexpected(with(t.copy_runner, os_error_text(ec)));

  // state_path_arg reads this "--state" pair back in the runner.
  if (auto s = start_detached(runner, {t.mode, "--state", state_file.string()}); !s)
    return std::unexpected(with(t.start_runner, s.error()));
  return {};
}

// Checks run from cheap to costly, so a stale offer, a full disk or a folder that cannot be
// exchanged is refused before the download starts.
std::expected<void, std::string> download_and_launch_update(const UpdaterSettings& settings,
                                                            const UpdatePlaces& places, const DownloadHooks& hooks,
                                                            const Json& manifest, std::string_view expected_version) {
  auto updater = make_updater(settings);
  if (!updater) return std::unexpected(fmt::format("初始化更新器失败：{}", updater.error()));
  auto release = parse_release_manifest(manifest);
  if (!release) return std::unexpected(fmt::format("恢复更新元数据失败：{}", release.error()));
  auto current = parse_version(places.current_version);
  if (!current) return std::unexpected(fmt::format("恢复更新元数据失败：invalid semver `{}`", places.current_version));
  auto offer = derive_update(*release, *current);
  if (!offer) return std::unexpected(fmt::format("恢复更新元数据失败：{}", offer.error()));
  // derive_update can succeed and still hold no offer; that is a refusal here, not an error in the
  // manifest.
  if (!*offer) return std::unexpected(std::string("更新版本已失效或不是更高版本"));
  const UpdateOffer& update = **offer;
  // The user agreed to the version on screen. If the manifest now yields another one, the run
  // stops instead of installing something that was not shown.
  if (update.version != expected_version)
    return std::unexpected(fmt::format("更新版本不一致：界面显示 {}，服务端实际 {}", expected_version, update.version));

  // Pruning comes before the measurement, so the space it frees counts.
  if (hooks.prune) hooks.prune(current->text());
  // Stays 0 when there is no backup folder, no hook or the query fails, so unknown free space is
  // refused like a full disk.
  uint64_t free = 0;
  if (places.backup_root && hooks.free_bytes)
    if (auto f = hooks.free_bytes(*places.backup_root)) free = *f;
  // Shifting by 32 counts whole 4 GiB units, and five of them are the 20 GiB of
  // kUpdateFreeSpaceGiB. One byte less than 20 GiB gives 4 and is refused. A change to that
  // constant needs a matching change here.
  if ((free >> 32) < 5)
    return std::unexpected(fmt::format("备份盘只剩 {} GB，更新至少需要 {} GB（旧备份已经清过了）。先腾点空间再试。",
                                       gib_one_decimal(free), kUpdateFreeSpaceGiB));
  // Refused before a byte is downloaded when the installation cannot be swapped in one step.
  if (places.exe)
    if (auto x = check_atomic_replace(places.exe->parent_path()); !x) return std::unexpected(x.error());

  auto emit = [&](const Json& payload) {
    if (hooks.emit) hooks.emit(payload);
  };
  // contentLength is null, so the receiver has to add up the chunkLength values itself.
  emit(Json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}});
  auto body = download_update(*updater, update, [&](uint64_t n) {
    emit(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
  });
  if (!body) return std::unexpected(fmt::format("下载或签名校验失败：{}", body.error()));
  // Sent only after the download and its signature check have both succeeded; a failure returns
  // above without this event.
  emit(Json{{"event", "Finished"}});

  if (!places.download_root) return std::unexpected(fmt::format("创建更新目录失败：{}", os_error_text(ENOENT)));
  const fs::path folder = *places.download_root / update.version;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("创建更新目录失败：{}", os_error_text(ec)));
  const fs::path package = folder / package_file_name(update.version);
  // The signature goes first: a package on disk always has the signature the applier checks it with.
  const std::string sig_text = minisign_file_text(update.signature);
  if (auto s = store_synced(fs::path(fmt::format("{}.minisig", package.string())), sig_text, "写入更新包失败：{}", "提交更新包失败：{}");
      !s)
    return s;
  if (auto s = store_synced(package, *body, "写入更新包失败：{}", "提交更新包失败：{}"); !s) return s;
  // The renames are entries of the folder, so the folder is synced as well. This is best effort: a
  // failure here does not stop the update.
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }

  // One stamp ties the names of a run together and keeps them apart from other runs: version 1.4.0
  // at stamp 1700000000000 gets the backup folder "1.4.0__1700000000000" and the files
  // "healthy-1700000000000.json" and "boot-1700000000000.json".
  return hand_off_to_runner(HandOff::update, places, update.version, [&](ApplyState& s) {
    const std::string stamp = std::to_string(now_ms());
    const fs::path state_dir(s.state_dir);
    s.installer = package.string();
    s.version = update.version;
    s.current_version = current->text();
    s.backup_dir = places.backup_root ? (*places.backup_root / fmt::format("{}__{}", update.version, stamp)).string()
                                      : std::string();
    s.health_file = (state_dir / fmt::format("healthy-{}.json", stamp)).string();
    s.progress_file = (state_dir / fmt::format("boot-{}.json", stamp)).string();
  });
}

// Without a backup folder or a known executable the list stays empty and ends in the same "not
// found" message as a version that has no backup.
std::expected<void, std::string> start_rollback(const UpdatePlaces& places, std::string_view version) {
  std::vector<RollbackTarget> targets;
  if (places.backup_root && places.exe)
    targets = list_rollback_targets(*places.backup_root, places.current_version, places.exe->filename().string());
  // Takes the first match, so the order of list_rollback_targets decides between several backups
  // of one version.
  auto target = std::find_if(targets.begin(), targets.end(), [&](const RollbackTarget& t) { return t.version == version; });
  if (target == targets.end())
    return std::unexpected(fmt::format("找不到 {} 的备份了 —— 可能已经被清理，刷新一下再看看", version));
  if (places.exe)
    if (auto x = check_atomic_replace(places.exe->parent_path()); !x) return std::unexpected(x.error());
  const std::string folder = fmt::format("rollback-{}", now_ms());
  return hand_off_to_runner(HandOff::rollback, places, folder, [&](ApplyState& s) {
    s.version = target->version;
    s.current_version = places.current_version;
    s.backup_dir = target->path;
  });
}

}  // namespace velmo
