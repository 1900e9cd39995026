/*
 * Checks how the webview's data folder is chosen at start: the wanted folder if it can be written
 * and locked, otherwise the system default. Every case compares three results of
 * prepare_webview_folder: the returned folder, the environment variable and the exact messages on
 * stderr. Locks are held either by a separate helper process, which the sweep may kill, or by the
 * test process itself, which it must spare. The last test covers the profile lock on its own.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/webview_guard.h"
#include "platform/desktop/profile_lock.h"
#include "support/test_env.h"

extern char** environ;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A helper process that holds the folder's profile lock, with the folder as its argument.
struct Holder {
  pid_t pid = -1;
  // Returns only once the helper has reported its lock, so a test can rely on the folder being
  // held from the next line on.
  explicit Holder(const fs::path& folder) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The helper's stdout becomes the pipe, and its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string exe = VELMO_LOCK_HOLDER, arg = folder.string();
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    char buf[8] = {};
    // Blocks until the helper writes. The parent has closed its own write end by now, so a helper
    // that dies early gives end of file and a failed check, not a hang.
    EXPECT_EQ(::read(out[0], buf, 5), 5);  // "held\n"
    ::close(out[0]);
  }
  // waitpid gives 0 only while the child runs. The first call after its end reaps it and returns
  // its pid, later ones return -1, and both read as not alive, so the destructor won't signal a
  // pid that was already reaped.
  bool alive() { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
  ~Holder() {
    if (alive()) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Short limits keep the failing cases quick, yet the 600 ms reprobe leaves ample room for the lock
// that a test below releases after 100 ms.
WebviewGuardLimits quick() {
  WebviewGuardLimits l;
  l.sweep = 5s;
  l.reprobe = 600ms;
  l.interval = 20ms;
  return l;
}

class WebviewGuard : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, and a successful case leaves the variable set
  // for the next test.
  void SetUp() override { ::unsetenv("WEBVIEW2_USER_DATA_FOLDER"); }
  // Returns what was written to stderr; the chosen folder comes back through used.
  std::string guard(const fs::path& folder, std::optional<fs::path>* used) {
    ::testing::internal::CaptureStderr();
    *used = prepare_webview_folder(folder, quick());
    return ::testing::internal::GetCapturedStderr();
  }
  static std::string env() {
    const char* v = std::getenv("WEBVIEW2_USER_DATA_FOLDER");
    return v ? v : "<unset>";
  }
};

TEST_F(WebviewGuard, FirstStartUsesTheFolderAtOnce) {
  const fs::path folder = test::fresh_dir("wv") / "webview2";
  std::optional<fs::path> used;
  EXPECT_EQ(guard(folder, &used), "");
  EXPECT_EQ(used, folder);
  EXPECT_EQ(env(), folder.string());
}

TEST_F(WebviewGuard, UnwritableFolderFallsBackToTheDefault) {
  const fs::path blocker = test::fresh_dir("wv") / "file";
  // The parent of the wanted folder is an ordinary file, so the folder can't be created whatever
  // the user's rights are.
  test::write_file(blocker, "x");
  std::optional<fs::path> used;
  EXPECT_EQ(guard(blocker / "webview2", &used),
            "[paths] " + (blocker / "webview2").string() +
                " 写不进去，WebKit 缓存改用系统默认位置（会占一点主目录空间）\n");
  EXPECT_FALSE(used);
  EXPECT_EQ(env(), "<unset>");
}

TEST_F(WebviewGuard, FreesAFolderHeldByALeftOverProcessAndSparesOtherFolders) {
  const fs::path folder = test::fresh_dir("wv") / "it's mine";  // a quote in the path is just a character
  const fs::path other = test::fresh_dir("wv") / "other";
  Holder mine(folder);
  Holder theirs(other);
  // Makes sure the lock is really seen as held; otherwise the case would pass through the plain
  // first-start path.
  ASSERT_TRUE(desktop::profile_locked(folder));
  std::optional<fs::path> used;
  const std::string err = guard(folder, &used);
  EXPECT_EQ(err, "[webview] " + folder.string() + " 还被上一个进程攥着（多半是上次被强杀留下的孤儿）\n" +
                     "[webview] 抢回来了（清了 1 个孤儿进程）\n");
  EXPECT_EQ(used, folder);
  EXPECT_EQ(env(), folder.string());
  // Only the helper on this folder is gone, which matches the count of 1 in the message; the one
  // on the other folder keeps both its process and its lock.
  EXPECT_FALSE(mine.alive());
  EXPECT_TRUE(theirs.alive());
  EXPECT_TRUE(desktop::profile_locked(other));
}

TEST_F(WebviewGuard, LockThatCannotBeFreedFallsBackAfterTheReprobe) {
  // Held by this very process, which the sweep never kills.
  const fs::path folder = test::fresh_dir("wv") / "webview2";
  auto lock = desktop::hold_profile_lock(folder);
  ASSERT_TRUE(lock);
  std::optional<fs::path> used;
  const std::string err = guard(folder, &used);
  EXPECT_EQ(err, "[webview] " + folder.string() + " 还被上一个进程攥着（多半是上次被强杀留下的孤儿）\n" +
                     "[webview] 还是抢不回来，这次改用系统默认位置（会占一点主目录空间）。重启一次电脑就恢复。\n" +
                     "[paths] " + folder.string() + " 这次用不了，WebKit 缓存改用系统默认位置（会占一点主目录空间）\n");
  EXPECT_FALSE(used);
  EXPECT_EQ(env(), "<unset>");
}

TEST_F(WebviewGuard, UnreadableProcessListCountsNothingAndStillReprobes) {
  const fs::path folder = test::fresh_dir("wv") / "webview2";
  auto lock = desktop::hold_profile_lock(folder);
  ASSERT_TRUE(lock);
  WebviewGuardLimits l = quick();
  // A folder that doesn't exist stands in for /proc, so no process can be listed and none is
  // killed.
  l.proc_root = test::fresh_dir("wv") / "no-proc-here";
  ::testing::internal::CaptureStderr();
  std::optional<fs::path> used;
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    // Replacing the held lock with an empty one drops it, well inside the reprobe time.
    lock = desktop::ProfileLock();  // the holder lets go during the reprobe
  });
  used = prepare_webview_folder(folder, l);
  // The thread writes to lock, so it has to end before that variable goes out of scope.
  release.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Both messages are expected: the failed listing is reported, but the later probe still wins the
  // folder, with 0 processes cleared.
  EXPECT_NE(err.find("[webview] 读不了 /proc，这次先退回系统默认位置\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[webview] 抢回来了（清了 0 个孤儿进程）\n"), std::string::npos) << err;
  EXPECT_EQ(used, folder);
}

TEST(ProfileLock, MissingLockFileIsFreeAndAHeldOneIsLocked) {
  const fs::path folder = test::fresh_dir("wv");
  EXPECT_FALSE(desktop::profile_locked(folder / "nothing-here"));
  {
    auto lock = desktop::hold_profile_lock(folder);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(desktop::profile_locked(folder));
    // A second hold fails even within the same process, so the lock can't be taken twice by its
    // owner.
    EXPECT_FALSE(desktop::hold_profile_lock(folder));
  }
  // Leaving the block above destroyed the lock object, and that alone frees the folder.
  EXPECT_FALSE(desktop::profile_locked(folder));
}

}  // namespace
}  // namespace velmo
