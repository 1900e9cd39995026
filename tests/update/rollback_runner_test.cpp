/*
 * Runs the rollback runner in this process on a small installation and judges it by its exit code,
 * the log, the recorded holds and the program that gets started. The installed program and the
 * backup are scripts that write their version to one shared file, which shows which of the two was
 * launched. A run reads its orders from a state file, checks the backup, waits until the installed
 * executable is released, restores the backup and starts the result. The wait itself rests on file
 * locks and is also checked alone.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_env.h"
#include "eventually.h"
#include "update/holds.h"
#include "update/install_tree.h"
#include "update/mode_entries.h"
#include "update/rollback.h"
#include "update/runner_support.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::read_file_or_empty;
using test::write_file;

// An installation whose "velmo" is a script that notes which version started.
class RollbackRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = test::fresh_dir("runner");
    started_ = base_ / "started";
    install_ = base_ / "apps" / "Velmo";
    backup_ = base_ / "VelmoUpdateBackup" / "1.53.0__7";
    program(install_, "1.53.0");
    program(backup_, "1.52.0");
    // This file marks the backup as verified; without it the runner refuses the backup, as a case
    // below shows.
    write_file(backup_ / kBackupSnapshotName, "{}");
    state_.install_dir = install_.string();
    state_.executable = "velmo";
    // In a rollback, version is the one to return to and current_version the one being left. The
    // backup folder's name carries 1.53.0 although the program inside is 1.52.0.
    state_.version = "1.52.0";
    state_.current_version = "1.53.0";
    state_.backup_dir = backup_.string();
    state_.state_dir = (base_ / "state").string();
    state_path_ = base_ / "state" / "rollback.json";
  }
  void program(const fs::path& dir, const std::string& version) {
    write_file(dir / "velmo", "#!/bin/sh\necho " + version + " > " + started_.string() + "\n");
    fs::permissions(dir / "velmo", fs::perms::owner_all);
  }
  // Writes the state anew on each call, since a finished run removes the file whether it succeeded
  // or failed. The short default timeout keeps a stuck wait from holding up the tests.
  int run(std::chrono::milliseconds release_timeout = 2s) {
    EXPECT_TRUE(write_apply_state(state_path_, state_));
    return rollback_to_backup_with({"--state", state_path_.string()}, release_timeout);
  }
  std::string started() {
    // The shell creates the file before echo writes to it, so existence alone is not enough; the
    // closing newline shows that the version is complete.
    EXPECT_TRUE(eventually([&] { return fs::exists(started_) && read_file_or_empty(started_).ends_with("\n"); }));
    return read_file_or_empty(started_);
  }
  std::string log() const { return read_file_or_empty(base_ / "state" / "update.log"); }

  fs::path base_, started_, install_, backup_, state_path_;
  ApplyState state_;
};

TEST_F(RollbackRunner, RestoresHoldsTheLeftVersionAndStartsTheRestoredOne) {
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(started(), "1.52.0\n");
  EXPECT_NE(read_file_or_empty(install_ / "velmo").find("1.52.0"), std::string::npos);
  EXPECT_FALSE(fs::exists(state_path_));
  // The version that was left is put on hold so that it is not offered again automatically. Failed
  // runs must record no hold, which the cases below check.
  auto holds = load_rollback_holds(base_ / "state");
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0].version, "1.53.0");
  EXPECT_EQ(holds[0].rolled_back_to, "1.52.0");
  const std::string text = log();
  for (const char* line : {"开始回退：1.53.0 → 1.52.0", "已恢复：用户手动回到 1.52.0",
                           "回退完成：现在是 1.52.0，原来的 1.53.0 已挪成 .failed-<时间戳> 目录",
                           "已暂缓 1.53.0：不再自动提示升级到它（设置里可以放开）"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// A backup that is gone or incomplete fails the run before anything is waited for: the installed
// executable stays held throughout and the release wait would never end, yet the run answers.
TEST_F(RollbackRunner, AGoneOrIncompleteBackupFailsAtOnce) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& backup);
    const char* message;
  };
  const Case cases[] = {
      {"backup gone", [](const fs::path& b) { fs::remove_all(b); }, "备份目录不在了："},
      {"no executable", [](const fs::path& b) { fs::remove(b / "velmo"); }, "备份里没有 velmo，不敢拿它替换当前安装"},
      {"never verified", [](const fs::path& b) { fs::remove(b / kBackupSnapshotName); }, "备份里没有 velmo"},
  };
  for (const auto& c : cases) {
    // Builds the installation and backup again, because the previous case has spoiled them.
    SetUp();
    c.spoil(backup_);
    // A flock belongs to the open file, so this lock blocks a check through another descriptor
    // even within the same process. O_CLOEXEC keeps a started program from inheriting the
    // descriptor and holding the lock after the close.
    const int held = ::open((install_ / "velmo").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    // With a day as the timeout, a run that waited before checking the backup would hang here
    // instead of returning 1.
    EXPECT_EQ(run(std::chrono::hours(24)), 1) << c.name;
    ::close(held);
    EXPECT_NE(log().find(std::string("回退失败：") + c.message), std::string::npos) << c.name << "\n" << log();
    EXPECT_FALSE(fs::exists(state_path_)) << c.name;
    EXPECT_FALSE(fs::exists(started_)) << c.name;
    EXPECT_NE(read_file_or_empty(install_ / "velmo").find("1.53.0"), std::string::npos) << c.name;
    EXPECT_TRUE(load_rollback_holds(base_ / "state").empty()) << c.name;
  }
}

// A restore that fails leaves the installation as it was and starts it again once it is free.
TEST_F(RollbackRunner, AFailedRestoreLeavesTheInstallationAndStartsIt) {
  // The symbolic link makes the restore fail after the backup has passed its first checks, so this
  // failure comes later than those above.
  fs::create_symlink("/etc", backup_ / "etc");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(started(), "1.53.0\n");
  EXPECT_NE(log().find("回退失败：恢复旧版目录失败"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(state_path_));
  // Only the install folder itself remains in its parent, so neither a staging folder nor a
  // .failed- folder is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(install_.parent_path()), fs::directory_iterator{}), 1);
  EXPECT_TRUE(load_rollback_holds(base_ / "state").empty());
}

// An update log that cannot be appended to (a folder in its place) stops neither the restore nor
// the start of the restored version.
TEST_F(RollbackRunner, AnUnwritableLogStopsNothing) {
  // A folder under the log's name makes appending fail whatever rights the test runs with, which a
  // read-only file would not do for root.
  fs::create_directories(base_ / "state" / "update.log");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(started(), "1.52.0\n");
  EXPECT_NE(read_file_or_empty(install_ / "velmo").find("1.52.0"), std::string::npos);
  auto holds = load_rollback_holds(base_ / "state");
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0].version, "1.53.0");
  EXPECT_FALSE(fs::exists(state_path_));
  EXPECT_TRUE(fs::is_directory(base_ / "state" / "update.log"));
}

TEST_F(RollbackRunner, WithoutStateArgumentNothingHappens) {
  // A missing value and a missing option both answer 2, apart from the 1 of a rollback that was
  // tried and failed.
  EXPECT_EQ(rollback_to_backup({"--state"}), 2);
  EXPECT_EQ(rollback_to_backup({}), 2);
}

TEST(ExeRelease, WaitsWhileTheExecutableIsLocked) {
  const fs::path exe = test::fresh_dir("release") / "velmo";
  write_file(exe, "x");
  const int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  auto held = wait_for_exe_release(exe, 300ms);
  ASSERT_FALSE(held);
  // The message is a fixed text and does not follow the timeout passed, which is 300 ms here.
  EXPECT_EQ(held.error(), "主进程未在 60 秒内退出");
  // Closing the only descriptor drops the lock while the main thread is already waiting. The 30
  // seconds are an upper bound; the wait should end soon after the close.
  std::thread release([fd] {
    std::this_thread::sleep_for(300ms);
    ::close(fd);
  });
  EXPECT_TRUE(wait_for_exe_release(exe, 30s));
  release.join();
  EXPECT_FALSE(wait_for_exe_release(exe.parent_path() / "missing", 300ms));
}

}  // namespace
}  // namespace velmo
