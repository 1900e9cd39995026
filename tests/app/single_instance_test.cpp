/*
 * Checks how starts of the application that share an id settle which of them is primary. The tests
 * play several starts inside one process, each acquire standing for one start, and watch the role,
 * the callback and the socket file. Ids carry the process id, so parallel test runs don't meet on
 * the same files in the runtime folder.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/desktop/single_instance.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using desktop::SingleInstance;
using namespace std::chrono_literals;

std::string unique_id(const char* what) { return std::string("test-") + what + "-" + std::to_string(::getpid()); }

TEST(SingleInstance, LaterStartAsksTheFirstToShowAndEnds) {
  const std::string id = unique_id("show");
  auto first = SingleInstance::acquire(id);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)->role(), SingleInstance::Role::primary);
  std::atomic<int> shown{0};
  (*first)->listen([&] { shown.fetch_add(1); });

  // Each later start is dropped at the end of its round, and the count must go up by one each
  // time: 1, 2, 3.
  for (int i = 1; i <= 3; ++i) {
    auto later = SingleInstance::acquire(id);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ((*later)->role(), SingleInstance::Role::secondary);
    EXPECT_EQ(shown.load(), i);  // shown before the later start was told to end
  }
  const fs::path sock = (*first)->socket_path();
  EXPECT_TRUE(fs::exists(sock));
  // Neither the group nor others may have any access to the socket.
  EXPECT_EQ(fs::status(sock).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  first->reset();  // the first one ends: its socket goes, and the next start is first again
  EXPECT_FALSE(fs::exists(sock));
  auto again = SingleInstance::acquire(id);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->role(), SingleInstance::Role::primary);
}

TEST(SingleInstance, StaleSocketOfAnEndedRunIsReplaced) {
  const std::string id = unique_id("stale");
  auto dir = desktop::runtime_dir();
  ASSERT_TRUE(dir);
  const fs::path stale = *dir / ("velmo-" + id + ".sock");
  { std::ofstream(stale) << "left over"; }
  auto first = SingleInstance::acquire(id);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->role(), SingleInstance::Role::primary);
  // The ordinary file must have been replaced by a real socket.
  EXPECT_TRUE(fs::is_socket(stale));
}

TEST(SingleInstance, LockHolderThatNeverAnswersIsReported) {
  const std::string id = unique_id("mute");
  auto dir = desktop::runtime_dir();
  ASSERT_TRUE(dir);
  const int fd = ::open((*dir / ("velmo-" + id + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so a separate open of the lock file conflicts with
  // it even within this process. Nothing listens on a socket here, which leaves the later start
  // waiting until its 300 ms are over.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto later = SingleInstance::acquire(id, 300ms);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), desktop::kInstanceUnanswered);
  ::close(fd);
}

}  // namespace
}  // namespace velmo
