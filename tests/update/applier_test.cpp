/*
 * Runs the update applier against a throwaway installation and checks what is left on disk, in the
 * log and in the record of started programs. The installed program is a shell script that notes
 * its version when run, so one file shows which versions were started and in what order. A typical
 * test publishes a signed package, writes the state file describing the update and calls the
 * applier inside the test process with shortened waits, then compares the installation with a
 * snapshot of the old tree. The last tests run the applier or the rollback in a child process that
 * kills itself at a named point, and then start whatever is installed.
 */
#include <gtest/gtest.h>
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/version_marker.h"
#include "fakes/update_server/test_signer.h"
#include "support/test_env.h"
#include "eventually.h"
#include "update/applier.h"
#include "update/holds.h"
#include "update/install_tree.h"
#include "update/rollback.h"
#include "update/updater.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::TestSigner;
using test::eventually;
using test::read_file_or_empty;
using test::write_file;

// One archive member. The defaults describe an executable regular file, so a plain file needs only
// a name and its bytes.
struct Entry {
  std::string name;
  std::string bytes = "";
  mode_t type = AE_IFREG;
  std::string link = "";  // for links
  int perm = 0755;
};

// A gzip tar of the given entries.
std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The callback appends each finished block to `out`, which it gets back as its client pointer.
  // Returning n tells libarchive that the whole block was taken; a smaller count would make it
  // offer the rest again.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // The size goes into the header, so it must be set before the header is written. Folders and
    // links carry no data and get 0.
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.bytes.size()) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.bytes.data(), e.bytes.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and what gzip still holds into `out`; before this the
  // bytes are not a complete archive.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The applier, on an installation whose "velmo" is a script marked with its version. Started, it
// appends its version to a log and, when told so at creation, writes the health marker.
class Applier : public ::testing::Test {
 protected:
  // Builds the 1.52.0 installation and a state describing the step to 1.53.0. One test calls it
  // again in a loop to start afresh, so it must leave nothing that depends on an earlier call.
  void SetUp() override {
    base_ = test::fresh_dir("applier");
    install_ = base_ / "apps" / "Velmo";
    started_ = base_ / "started";
    state_path_ = base_ / "state" / "active.json";
    fs::create_directories(install_);
    write_file(install_ / "velmo", program("1.52.0", false));
    fs::permissions(install_ / "velmo", fs::perms::owner_all);
    write_file(install_ / "resources" / "a.txt", "old resource");
    state_.install_dir = install_.string();
    state_.executable = "velmo";
    state_.installer = (base_ / "dl" / package_file_name("1.53.0")).string();
    state_.version = "1.53.0";
    state_.current_version = "1.52.0";
    // The folder's name, 1.53.0__7, comes back in the name of the claim file,
    // .claim-1.53.0__7.pid, which several tests look for. Change both together.
    state_.backup_dir = (base_ / "VelmoUpdateBackup" / "1.53.0__7").string();
    state_.state_dir = (base_ / "state").string();
    state_.health_file = (base_ / "state" / "healthy-7.json").string();
    state_.progress_file = (base_ / "state" / "boot-7.json").string();
    options_.pubkey = signer_.public_key_b64();
    // Short enough for the test that never releases the executable; the test that releases it late
    // raises this value.
    options_.release_timeout = 2s;
    options_.health_timeout = 20s;
    options_.health_poll = 20ms;
    options_.claim_poll = 5ms;
    // Taken once the installation is complete. It is the reference for every later check that the
    // old tree is back or was never touched.
    auto tree = scan_install_tree(install_);
    ASSERT_TRUE(tree);
    old_tree_ = *tree;
  }
  // The script exits before the version marker, so the shell never tries to run those bytes, while
  // exe_file_version can still find them in the file. The health mark's path is the same as
  // health_file in the state.
  std::string program(const std::string& version, bool healthy) const {
    std::string s = "#!/bin/sh\necho " + version + " >> " + started_.string() + "\n";
    if (healthy) s += "echo '{}' > " + (base_ / "state" / "healthy-7.json").string() + "\n";
    return s + "exit 0\n" + version_marker_bytes(version);
  }
  // The program must stay the first entry: tests replace its content through index 0.
  std::vector<Entry> new_tree(bool healthy = true) const {
    return {{"velmo", program("1.53.0", healthy)}, {"resources/", "", AE_IFDIR}, {"resources/a.txt", "new resource", AE_IFREG, "", 0644}};
  }
  // An empty `signed_bytes` signs the package itself. Passing other bytes gives a well-formed
  // signature that does not match the package, as if it had changed after signing.
  void publish(const std::string& package, const std::string& signed_bytes = "") {
    write_file(state_.installer, package);
    write_file(state_.installer + ".minisig",
               signer_.sign(signed_bytes.empty() ? package : signed_bytes,
                            TestSigner::comment_for(package_file_name("1.53.0"))));
  }
  // The state is written anew before each run, because most outcomes remove it.
  int run() {
    EXPECT_TRUE(write_apply_state(state_path_, state_));
    return apply_update_with({"--state", state_path_.string()}, options_);
  }
  std::string log() const { return read_file_or_empty(base_ / "state" / "update.log"); }
  // Gives the last line without its bracketed prefix: from "[t] a\n[t] b\n" it drops the final
  // newline, cuts after the one left and answers "b". An empty log answers an empty string.
  std::string last_log_line() const {
    std::string l = log();
    if (l.empty()) return l;
    l.pop_back();
    l = l.substr(l.rfind('\n') == std::string::npos ? 0 : l.rfind('\n') + 1);
    return l.substr(l.find("] ") + 2);
  }
  // Waits until the program log holds `n` lines and answers it.
  std::string started(size_t n) const {
    // The started program is a process of its own and may write after the applier has returned,
    // hence the wait. More than `n` lines also end it, so comparing the whole text exposes a start
    // too many.
    EXPECT_TRUE(eventually([&] {
      const auto s = read_file_or_empty(started_);
      return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) >= n;
    }));
    return read_file_or_empty(started_);
  }
  // A tree that cannot be scanned counts as not old, so a missing installation fails the check
  // too.
  bool installation_is_old() const {
    auto now = scan_install_tree(install_);
    return now && *now == old_tree_;
  }
  // Counts entries beside the installation folder, where the staging, failed and probe folders
  // would appear.
  size_t siblings_with(const std::string& part) const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(install_.parent_path()))
      if (e.path().filename().string().find(part) != std::string::npos) ++n;
    return n;
  }

  fs::path base_, install_, started_, state_path_;
  ApplyState state_;
  ApplierOptions options_;
  TestSigner signer_;
  TreeSnapshot old_tree_;
};

TEST_F(Applier, BacksUpSwapsInTheNewVersionAndWaitsForItsMark) {
  publish(tar_gz(new_tree()));
  EXPECT_EQ(run(), 0) << log();
  EXPECT_EQ(started(1), "1.53.0\n");
  EXPECT_EQ(exe_file_version(install_ / "velmo"), "1.53.0");
  EXPECT_EQ(read_file_or_empty(install_ / "resources" / "a.txt"), "new resource");
  // BACKUP holds the old tree and its verified snapshot.
  auto backup = scan_install_tree(state_.backup_dir);
  ASSERT_TRUE(backup);
  // The snapshot file lies in this same folder, yet the trees must be equal: the scan does not
  // count it as part of the installation.
  EXPECT_EQ(*backup, old_tree_);
  EXPECT_TRUE(fs::exists(fs::path(state_.backup_dir) / kBackupSnapshotName));
  EXPECT_FALSE(fs::exists(state_path_));
  EXPECT_FALSE(fs::exists(base_ / "state" / ".claim-1.53.0__7.pid"));
  // The old tree goes in the background.
  EXPECT_TRUE(eventually([&] { return siblings_with(".staging-") == 0; }));
  EXPECT_EQ(siblings_with(".failed-"), 0u);
  // The start line is still the last one, so a healthy update adds no line after it.
  EXPECT_EQ(last_log_line(), "开始升级：1.52.0 → 1.53.0");
}

// The new program runs but writes no health mark. It gets a second start before the old tree is
// put back, so this test can wait through the health timeout twice.
TEST_F(Applier, ANewVersionThatNeverMarksIsUndoneAndBlocked) {
  publish(tar_gz(new_tree(false)));
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(started(3), "1.53.0\n1.53.0\n1.52.0\n");
  EXPECT_TRUE(installation_is_old());
  // The unhealthy tree is kept beside the installation under a .failed- name, not deleted.
  EXPECT_EQ(siblings_with(".failed-"), 1u);
  EXPECT_EQ(last_log_line(), "更新失败：新版不健康，已恢复旧版并熔断该版本");
  EXPECT_NE(log().find("已恢复：新版连续两次健康检查失败"), std::string::npos);
  auto entries = load_circuit_entries(base_ / "state" / "circuit-breaker.json");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].version, "1.53.0");
  EXPECT_EQ((*entries)[0].reason, "健康检查失败");
  EXPECT_FALSE(fs::exists(state_path_));
  // Restoring does not use up the backup.
  EXPECT_TRUE(fs::exists(fs::path(state_.backup_dir) / kBackupSnapshotName));
}

// Each failure before the swap leaves the installation as it was and starts the old version.
TEST_F(Applier, PackageFaultsLeaveTheOldInstallationRunning) {
  std::vector<Entry> wrong_version = new_tree();
  // The state announces 1.53.0 but the program inside carries 1.52.9, so the signature is good and
  // only the version check can refuse it.
  wrong_version[0].bytes = program("1.52.9", true);
  std::vector<Entry> with_link = new_tree();
  with_link.push_back({"resources/link", "", AE_IFLNK, "/etc/passwd"});
  std::vector<Entry> dotdot = new_tree();
  dotdot.push_back({"../evil", "x"});
  const std::string good = tar_gz(new_tree());
  std::string changed = good;
  // Flips one bit in the middle of the archive, while the signature is still made over the
  // unchanged bytes.
  changed[changed.size() / 2] ^= 1;
  struct Case {
    const char* name;
    std::string package;
    std::string signed_bytes;
    std::string message;  // whole, or its start when it ends with "："
  } cases[] = {
      {"bytes changed after download", changed, good, "启动安装器失败：The signature verification failed"},
      {"link in the archive", tar_gz(with_link), "", "启动安装器失败：更新包含不支持的链接或特殊文件"},
      {"../ in the archive", tar_gz(dotdot), "", "启动安装器失败："},
      {"no velmo", tar_gz({{"resources/a.txt", "x"}}), "", "安装失败，已恢复旧版"},
      {"wrong version inside", tar_gz(wrong_version), "", "安装失败，已恢复旧版"},
  };
  // The record of starts is not cleared between cases, so the expected text grows by one line each
  // time: the third case expects three old starts.
  std::string starts;
  // Each case gets a backup folder of its own (101, 102 and so on), since the backups stay and an
  // existing one is refused.
  int stamp = 100;
  for (const auto& c : cases) {
    state_.backup_dir = (base_ / "VelmoUpdateBackup" / ("1.53.0__" + std::to_string(++stamp))).string();
    publish(c.package, c.signed_bytes);
    EXPECT_EQ(run(), 1) << c.name;
    const std::string line = last_log_line();
    // A message ending in the full-width colon is only a prefix; the detail after it is left open.
    if (c.message.ends_with("："))
      EXPECT_TRUE(line.starts_with("更新失败：" + c.message)) << c.name << ": " << line;
    else
      EXPECT_EQ(line, "更新失败：" + c.message) << c.name;
    EXPECT_TRUE(installation_is_old()) << c.name;
    EXPECT_FALSE(fs::exists(base_ / "evil")) << c.name;
    // The backup was verified before the package was looked at; it stays.
    EXPECT_TRUE(fs::exists(fs::path(state_.backup_dir) / kBackupSnapshotName)) << c.name;
    starts += "1.52.0\n";
    EXPECT_EQ(started(static_cast<size_t>(std::count(starts.begin(), starts.end(), '\n'))), starts) << c.name;
    EXPECT_EQ(siblings_with(".staging-"), 0u) << c.name;
    EXPECT_FALSE(fs::exists(state_path_)) << c.name;
  }
}

TEST_F(Applier, AnExistingBackupIsNeverReused) {
  publish(tar_gz(new_tree()));
  const fs::path claim = base_ / "state" / ".claim-1.53.0__7.pid";
  // A child that exits at once and has been waited for leaves a pid that no longer names a running
  // process. _exit keeps the child from running the test program's own exit handlers.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  struct Case {
    const char* name;
    std::string claim;
    // With a live claim the state may belong to the run in progress, so it must stay. With a dead
    // or empty claim it is removed and the installed version is started again.
    bool state_kept;
    std::string message;
  } cases[] = {
      {"live claim", std::to_string(getpid()), true, "另一次更新正在进行，或备份目录已存在（拒绝覆盖），已取消"},
      {"dead claim", std::to_string(dead), false, "备份目录已存在（上一次更新留下的，不是本次建的，拒绝覆盖），已取消"},
      {"empty claim", "", false, "备份目录已存在（上一次更新留下的，不是本次建的，拒绝覆盖），已取消"},
  };
  // Made once for all three cases; the file inside shows that no run wrote over or cleared the
  // folder.
  fs::create_directories(state_.backup_dir);
  write_file(fs::path(state_.backup_dir) / "keep", "other run");
  for (const auto& c : cases) {
    write_file(claim, c.claim);
    EXPECT_EQ(run(), 1) << c.name;
    EXPECT_EQ(last_log_line(), "更新失败：" + c.message) << c.name;
    EXPECT_EQ(fs::exists(state_path_), c.state_kept) << c.name;
    EXPECT_EQ(read_file_or_empty(fs::path(state_.backup_dir) / "keep"), "other run") << c.name;
    // The claim must keep its content as well, even when its owner is dead.
    EXPECT_EQ(read_file_or_empty(claim), c.claim) << c.name;
    EXPECT_TRUE(installation_is_old()) << c.name;
  }
  // Only the leftovers started the installed version again.
  EXPECT_EQ(started(2), "1.52.0\n1.52.0\n");
}

TEST_F(Applier, AnExecutableThatIsNeverReleasedStopsTheUpdate) {
  publish(tar_gz(new_tree()));
  // flock locks belong to the open file, not to the process, so this one conflicts with a lock
  // taken through another open even though the applier runs in this same process.
  const int fd = ::open((install_ / "velmo").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  EXPECT_EQ(run(), 1);
  ::close(fd);
  // The message says 60 seconds whatever release_timeout is; here the wait is 2 seconds.
  EXPECT_EQ(last_log_line(), "更新失败：主进程未在 60 秒内退出");
  EXPECT_TRUE(installation_is_old());
  // The wait comes before the backup, so giving up leaves no backup folder, and no version is
  // started.
  EXPECT_FALSE(fs::exists(state_.backup_dir));
  EXPECT_FALSE(fs::exists(started_));
}

// A file system that cannot trade the two folders: refused before the backup when the probe fails,
// and when only the swap itself fails the new tree goes and the installation stays as it was.
TEST_F(Applier, AFolderExchangeThatFailsLeavesTheOldInstallationRunning) {
  struct Case {
    const char* name;
    // With 0 the probe fails, before any backup exists. With 1 the probe passes and the second
    // exchange, the real swap, fails after the backup was made.
    int works_for;  // exchanges that succeed before the first failure
    bool backup_kept;
  } cases[] = {{"no exchange at all", 0, false}, {"the swap fails", 1, true}};
  std::string starts;
  int stamp = 300;
  for (const auto& c : cases) {
    state_.backup_dir = (base_ / "VelmoUpdateBackup" / ("1.53.0__" + std::to_string(++stamp))).string();
    publish(tar_gz(new_tree()));
    int calls = 0;
    options_.exchange = [&](const fs::path& a, const fs::path& b) {
      if (calls++ < c.works_for) return exchange_folders(a, b);
      // The applier's message is built from errno: EINVAL is 22 and gives "Invalid argument (os
      // error 22)".
      errno = EINVAL;
      return -1;
    };
    EXPECT_EQ(run(), 1) << c.name;
    // Exactly one call beyond the successful ones: a failed exchange is neither retried nor
    // followed by another.
    EXPECT_EQ(calls, c.works_for + 1) << c.name;
    EXPECT_EQ(last_log_line(), "更新失败：安装目录不能原子替换，取消更新：Invalid argument (os error 22)") << c.name;
    EXPECT_TRUE(installation_is_old()) << c.name;
    starts += "1.52.0\n";
    EXPECT_EQ(started(static_cast<size_t>(std::count(starts.begin(), starts.end(), '\n'))), starts) << c.name;
    EXPECT_EQ(fs::exists(fs::path(state_.backup_dir) / kBackupSnapshotName), c.backup_kept) << c.name;
    if (!c.backup_kept) {
      EXPECT_FALSE(fs::exists(state_.backup_dir)) << c.name;
    }
    EXPECT_EQ(siblings_with(".staging-"), 0u) << c.name;
    EXPECT_EQ(siblings_with(".probe-"), 0u) << c.name;
    EXPECT_FALSE(fs::exists(state_path_)) << c.name;
    // A swap that fails says nothing about the new version's health, so the version must not be
    // blocked.
    EXPECT_FALSE(fs::exists(base_ / "state" / "circuit-breaker.json")) << c.name;
  }
}

// An update log that cannot be appended to (here a folder in its place) never stops the update, its
// undo or the start of whichever version is left.
TEST_F(Applier, AnUnwritableLogStopsNothing) {
  struct Case {
    const char* name;
    const char* inside;  // the version the package's program carries
    bool marks;
    int code;
    const char* starts;
    bool installed_new;
    bool blocked;
  } cases[] = {
      {"healthy new version", "1.53.0", true, 0, "1.53.0\n", true, false},
      {"never healthy", "1.53.0", false, 1, "1.53.0\n1.53.0\n1.52.0\n", false, true},
      {"wrong version inside", "1.52.9", true, 1, "1.52.0\n", false, false},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh installation for each case
    // Opening a folder for appending fails for any user, root included, which taking away write
    // permission would not ensure.
    fs::create_directories(base_ / "state" / "update.log");
    std::vector<Entry> package = new_tree(c.marks);
    package[0].bytes = program(c.inside, c.marks);
    publish(tar_gz(package));
    EXPECT_EQ(run(), c.code) << c.name;
    // The expected number of starts is the number of newlines in the case's text;
    // "1.53.0\n1.53.0\n1.52.0\n" waits for three.
    EXPECT_EQ(started(static_cast<size_t>(std::count(c.starts, c.starts + std::strlen(c.starts), '\n'))), c.starts)
        << c.name;
    if (c.installed_new) {
      EXPECT_EQ(exe_file_version(install_ / "velmo"), "1.53.0") << c.name;
    } else {
      EXPECT_TRUE(installation_is_old()) << c.name;
    }
    auto entries = load_circuit_entries(base_ / "state" / "circuit-breaker.json");
    // A list that cannot be loaded counts as not blocked, so the cases that block nothing need no
    // circuit-breaker file.
    EXPECT_EQ(entries && entries->size() == 1, c.blocked) << c.name;
    EXPECT_TRUE(fs::is_directory(base_ / "state" / "update.log")) << c.name;
    EXPECT_FALSE(fs::exists(state_path_)) << c.name;
  }
}

// The window application still holds its executable for a moment after it handed over.
TEST_F(Applier, AnExecutableReleasedAfterAWhileIsUpdated) {
  publish(tar_gz(new_tree()));
  const int fd = ::open((install_ / "velmo").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  // Raised from the fixture's 2 seconds, which a slow machine could use up before the lock is
  // released.
  options_.release_timeout = 60s;
  // Let go a second after the applier has claimed its backup, that is while it waits.
  std::thread holder([&] {
    // The claim file is the sign that the applier is under way. Releasing the lock before it
    // appears could let the run pass without any waiting.
    EXPECT_TRUE(eventually([&] { return fs::exists(base_ / "state" / ".claim-1.53.0__7.pid"); }));
    std::this_thread::sleep_for(1s);
    ::close(fd);
  });
  EXPECT_EQ(run(), 0) << log();
  holder.join();
  // One start in all: waiting for the lock must not start the old version in between.
  EXPECT_EQ(started(1), "1.53.0\n");
  EXPECT_EQ(exe_file_version(install_ / "velmo"), "1.53.0");
  EXPECT_TRUE(fs::exists(fs::path(state_.backup_dir) / kBackupSnapshotName));
}

TEST_F(Applier, ArgumentsAndUnreadableState) {
  // A missing value and a missing option are both usage errors and answer 2, apart from the 1 of
  // an update that failed.
  EXPECT_EQ(apply_update_with({"--state"}, options_), 2);
  EXPECT_EQ(apply_update_with({}, options_), 2);
  write_file(state_path_, "{broken");
  // The unknown "--x" is skipped and the state path after it is still found. The failure is logged
  // beside the state file, although the state's own fields could not be read.
  EXPECT_EQ(apply_update_with({"--x", "--state", state_path_.string()}, options_), 1);
  EXPECT_TRUE(last_log_line().starts_with("更新失败：读取状态失败：")) << log();
  // A broken state is removed, so it cannot fail again on a later start.
  EXPECT_FALSE(fs::exists(state_path_));
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

// SIGKILL at each named point of the runners, then the installation is started: it is always
// exactly one whole tree, old or new, and the program in it runs.
class KillTable : public Applier {
 protected:
  // Runs the probe in `mode` until it kills itself at `point`; answers whether it did.
  bool killed_at(const std::string& mode, const std::string& point, const fs::path& state_file) {
    // The variables are set in the child only, so the kill point cannot reach the test process or
    // later cases.
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("VELMO_CRASH_AT", point.c_str(), 1);
      setenv("VELMO_TEST_UPDATE_KEY", options_.pubkey.c_str(), 1);
      execl(VELMO_UPDATE_PROBE, VELMO_UPDATE_PROBE, mode.c_str(), "--state", state_file.c_str(), nullptr);
      // Reached only when the probe cannot be executed. Code 127 is a normal exit, so the caller
      // gets false and not a supposed kill.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A run that ends without passing the point also answers false, which catches a misspelled or
    // removed point name.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  // INSTALL equals one of the two trees; answers the version its program reports when started.
  std::string started_version(const TreeSnapshot& old_tree, const TreeSnapshot& new_tree) {
    auto now = scan_install_tree(install_);
    EXPECT_TRUE(now && (*now == old_tree || *now == new_tree)) << "INSTALL is neither the old nor the new tree";
    // Clears starts noted before the kill, so that the answer comes from the run below.
    fs::remove(started_);
    const pid_t pid = fork();
    if (pid == 0) {
      execl((install_ / "velmo").c_str(), "velmo", nullptr);
      _exit(127);
    }
    int status = 0;
    // Waiting for the program itself makes its line complete before the file is read.
    waitpid(pid, &status, 0);
    // A new version started by the runner before it was killed may have noted itself too.
    std::string s = read_file_or_empty(started_);
    if (!s.empty()) s.pop_back();
    // Answers the last line: "1.53.0\n1.52.0\n" gives "1.52.0". A program that did not run gives
    // an empty string, which matches no expected version.
    return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
  }
  // Unpacks the entries with the updater's own function and scans the result, so the expected tree
  // is obtained the same way as the installed one.
  TreeSnapshot tree_of(const std::vector<Entry>& entries) {
    const fs::path dir = base_ / "unpacked";
    fs::remove_all(dir);
    EXPECT_TRUE(unpack_package(tar_gz(entries), dir));
    auto t = scan_install_tree(dir);
    fs::remove_all(dir);
    return t ? *t : TreeSnapshot{};
  }
};

TEST_F(KillTable, EveryPointLeavesOneWholeInstallation) {
  // Up to before-swap the old tree is still in place, and from after-swap on it is the new one.
  // The restore points are reached only when the new version never marks itself; restore-copy
  // still has the new tree installed, because the old one returns with the second swap.
  struct Case {
    const char* point;
    bool marks;  // whether the new version writes its health mark
    const char* version_after;
  } cases[] = {
      {"backup-copy", true, "1.52.0"}, {"unpacking", true, "1.52.0"},   {"before-swap", true, "1.52.0"},
      {"after-swap", true, "1.53.0"},  {"health-wait", true, "1.53.0"}, {"restore-copy", false, "1.53.0"},
      {"restore-after-swap", false, "1.52.0"},
  };
  int stamp = 200;
  for (const auto& c : cases) {
    // Every case starts from the old installation.
    fs::remove_all(install_);
    // The earlier case may have ended with either tree, so the old one is rebuilt with the same
    // content and permissions as in SetUp; otherwise it would not equal the snapshot taken there.
    fs::create_directories(install_);
    write_file(install_ / "velmo", program("1.52.0", false));
    fs::permissions(install_ / "velmo", fs::perms::owner_all);
    write_file(install_ / "resources" / "a.txt", "old resource");
    state_.backup_dir = (base_ / "VelmoUpdateBackup" / ("1.53.0__" + std::to_string(++stamp))).string();
    publish(tar_gz(new_tree(c.marks)));
    // Written directly, without run(), because the applier has to die in a child and not in the
    // test process.
    ASSERT_TRUE(write_apply_state(state_path_, state_));
    EXPECT_TRUE(killed_at("--apply-update", c.point, state_path_)) << c.point;
    EXPECT_EQ(started_version(old_tree_, tree_of(new_tree(c.marks))), c.version_after) << c.point;
  }
}

TEST_F(KillTable, ARollbackIsCurrentOrTargetAtEveryPoint) {
  const TreeSnapshot new_tree_facts = tree_of(new_tree());
  struct Case {
    const char* point;
    const char* version_after;
  } cases[] = {{"restore-copy", "1.53.0"}, {"restore-after-swap", "1.52.0"}};
  // Copied while 1.52.0 is still installed, so the rollback's source is the old tree. Both cases
  // use it, as neither kill may damage it.
  const fs::path backup = base_ / "VelmoUpdateBackup" / "1.53.0__9";
  ASSERT_TRUE(copy_install_tree(install_, backup));
  write_file(backup / kBackupSnapshotName, "{}");
  for (const auto& c : cases) {
    fs::remove_all(install_);
    // The version to be rolled back has to be the installed one at the start of each case.
    ASSERT_TRUE(unpack_package(tar_gz(new_tree()), install_));
    ApplyState rb = state_;
    rb.installer.clear();
    // The roles are turned round: `version` is the 1.52.0 to return to and `current_version` the
    // 1.53.0 being left. A rollback has no package and no health mark to wait for, so those paths
    // are cleared.
    rb.version = "1.52.0";
    rb.current_version = "1.53.0";
    rb.backup_dir = backup.string();
    rb.health_file.clear();
    rb.progress_file.clear();
    const fs::path rb_path = base_ / "state" / "rollback.json";
    ASSERT_TRUE(write_apply_state(rb_path, rb));
    EXPECT_TRUE(killed_at("--rollback", c.point, rb_path)) << c.point;
    // Before the swap the installation is still the whole 1.53.0 tree, and after it the whole
    // 1.52.0 tree.
    EXPECT_EQ(started_version(old_tree_, new_tree_facts), c.version_after) << c.point;
  }
}

}  // namespace
}  // namespace velmo
