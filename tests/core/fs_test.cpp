#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <map>
#include <random>
#include <thread>

#include "core/fs.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

size_t file_count(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteAtomic, ReplacesWholeAndLeavesNoTemporaryFile) {
  auto dir = test::fresh_dir("atomic");
  auto target = dir / "config.json";
  ASSERT_TRUE(write_atomic(target, "old").has_value());
  ASSERT_TRUE(write_atomic(target, "new content").has_value());
  EXPECT_EQ(test::read_file_or_empty(target), "new content");
  EXPECT_EQ(file_count(dir), 1u);
}

TEST(WriteAtomic, MissingFolderFailsAndLeavesNothing) {
  auto dir = test::fresh_dir("atomic");
  auto r = write_atomic(dir / "nope" / "x.json", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("os error 2"), std::string::npos) << r.error();
  EXPECT_EQ(file_count(dir), 0u);
}

TEST(WriteAtomic, RenameOntoAFolderFailsAndCleansUp) {
  auto dir = test::fresh_dir("atomic");
  fs::create_directories(dir / "busy" / "inner");
  auto r = write_atomic(dir / "busy", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(file_count(dir), 1u);  // only the folder
  EXPECT_TRUE(fs::is_directory(dir / "busy"));
}

// Passes every call to the system and writes down what it was; `fail_fsync` makes the first fsync
// fail with EIO instead.
class RecordingCalls : public FileCalls {
 public:
  std::vector<std::string> log;
  bool fail_fsync = false;

  int open(const char* path, int flags, unsigned mode) override {
    const int fd = system_file_calls().open(path, flags, mode);
    names_[fd] = fs::path(path).filename().string();
    log.push_back("open " + (flags & O_DIRECTORY ? std::string("folder") : kind(fd)));
    return fd;
  }
  long read(int fd, char* data, size_t size) override {
    log.push_back("read " + kind(fd));
    return system_file_calls().read(fd, data, size);
  }
  long write(int fd, const char* data, size_t size) override {
    log.push_back("write " + kind(fd));
    return system_file_calls().write(fd, data, size);
  }
  int fsync(int fd) override {
    log.push_back("fsync " + kind(fd));
    if (fail_fsync) {
      fail_fsync = false;
      errno = EIO;
      return -1;
    }
    return system_file_calls().fsync(fd);
  }
  int close(int fd) override {
    log.push_back("close " + kind(fd));
    return system_file_calls().close(fd);
  }
  int rename(const char* from, const char* to) override {
    log.push_back("rename " + fs::path(to).filename().string());
    return system_file_calls().rename(from, to);
  }
  int unlink(const char* path) override {
    log.push_back("unlink");
    return system_file_calls().unlink(path);
  }

 private:
  std::string kind(int fd) const {
    auto it = names_.find(fd);
    if (it == names_.end()) return "?";
    return it->second.find(".velmo-tmp-") != std::string::npos ? "temp" : "folder";
  }
  std::map<int, std::string> names_;
};

TEST(WriteAtomic, TheFileReachesTheDiskBeforeTheRenameAndTheFolderAfterIt) {
  auto dir = test::fresh_dir("atomic");
  RecordingCalls calls;
  ASSERT_TRUE(write_atomic_with(calls, dir / "state.json", "{}", 0644).has_value());
  EXPECT_EQ(calls.log, (std::vector<std::string>{"open temp", "write temp", "fsync temp", "close temp",
                                                 "rename state.json", "open folder", "fsync folder", "close folder"}));
  EXPECT_EQ(test::read_file_or_empty(dir / "state.json"), "{}");

  // A failed sync replaces nothing and leaves no temporary file.
  RecordingCalls failing;
  failing.fail_fsync = true;
  auto r = write_atomic_with(failing, dir / "state.json", "new", 0644);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("os error 5"), std::string::npos) << r.error();
  auto seen = [&](const std::string& call) {
    return std::find(failing.log.begin(), failing.log.end(), call) != failing.log.end();
  };
  EXPECT_TRUE(seen("unlink") && seen("close temp")) << testing::PrintToString(failing.log);
  EXPECT_FALSE(seen("rename state.json"));
  EXPECT_EQ(test::read_file_or_empty(dir / "state.json"), "{}");
  EXPECT_EQ(file_count(dir), 1u);
}

TEST(WriteAtomic, ManyThreadsOnOneTargetLeaveOneWholeVersion) {
  auto dir = test::fresh_dir("atomic");
  auto target = dir / "state.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(4096 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_atomic(target, body).has_value());
    });
  }
  for (auto& th : threads) th.join();
  const auto got = test::read_file_or_empty(target);
  ASSERT_GE(got.size(), 4096u);
  const int t = static_cast<int>(got.size()) - 4096;
  EXPECT_EQ(got, std::string(4096 + t, static_cast<char>('a' + t)));
  EXPECT_EQ(file_count(dir), 1u);
}

TEST(WriteAtomic, WriterKilledAtRandomPointsNeverTearsTheTarget) {
  auto dir = test::fresh_dir("atomic");
  auto target = dir / "log.json";
  const std::string a(1 << 20, 'A'), b(1 << 20, 'B');
  ASSERT_TRUE(write_atomic(target, a).has_value());
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)write_atomic(target, i % 2 ? a : b);
    }
    ::usleep(1000 + rng() % 20000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const auto got = test::read_file_or_empty(target);
    ASSERT_TRUE(got == a || got == b) << "torn target of " << got.size() << " bytes";
  }
}

TEST(FileHelpers, AppendLineAndProbe) {
  auto dir = test::fresh_dir("fs");
  ASSERT_TRUE(append_line(dir / "x.log", "one\n").has_value());
  ASSERT_TRUE(append_line(dir / "x.log", "two\n").has_value());
  EXPECT_EQ(*read_file(dir / "x.log"), "one\ntwo\n");
  EXPECT_FALSE(read_file(dir / "missing").has_value());
  EXPECT_FALSE(read_file(dir).has_value());

  // A probe left over from a crash is truncated and removed; the folder stays.
  test::write_file(dir / "p" / ".velmo-write-probe", "left over");
  EXPECT_TRUE(probe_dir_writable(dir / "p"));
  EXPECT_FALSE(fs::exists(dir / "p" / ".velmo-write-probe"));
  EXPECT_TRUE(probe_dir_writable(dir / "new" / "deep"));
  EXPECT_TRUE(fs::is_directory(dir / "new" / "deep"));
  test::write_file(dir / "file", "x");
  EXPECT_FALSE(probe_dir_writable(dir / "file" / "sub"));
}

}  // namespace
}  // namespace velmo
