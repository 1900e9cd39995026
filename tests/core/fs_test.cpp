#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <set>
#include <random>
#include <thread>

#include "core/fs.h"
#include "core/temp_files.h"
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

  int open(const char* path, int flags, unsigned mode) override { return openat(AT_FDCWD, path, flags, mode); }
  int openat(int dir, const char* path, int flags, unsigned mode) override {
    const int fd = system_file_calls().openat(dir, path, flags, mode);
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
  int renameat(int dir, const char* from, const char* to) override {
    log.push_back("rename " + fs::path(to).filename().string());
    return system_file_calls().renameat(dir, from, to);
  }
  int unlinkat(int dir, const char* path) override {
    log.push_back("unlink");
    return system_file_calls().unlinkat(dir, path);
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
  EXPECT_EQ(calls.log, (std::vector<std::string>{"open folder", "open temp", "write temp", "fsync temp", "close temp",
                                                 "rename state.json", "fsync folder", "close folder"}));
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
  // The killed writers' temporary files go with the next write of the target.
  ASSERT_TRUE(write_atomic(target, "after").has_value());
  EXPECT_EQ(file_count(dir), 1u);
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(WriteAtomic, AReplacedFileKeepsItsModeOwnerAndHardLinks) {
  auto dir = test::fresh_dir("modes");
  struct Row {
    const char* name;
    unsigned mode;
    bool linked;                    // has a second name
    std::optional<unsigned> given;  // write_atomic_mode's mode
    unsigned want;
  } rows[] = {
      {"secret.env", 0600, false, std::nullopt, 0600},
      {"run.sh", 0755, false, std::nullopt, 0755},
      {"linked.txt", 0640, true, std::nullopt, 0640},
      {"config.json", 0644, false, 0600, 0600},  // a file that holds secrets is 0600 whatever it was
      {"linked-key.json", 0644, true, 0600, 0600},
  };
  for (const auto& r : rows) {
    const fs::path p = dir / r.name;
    test::write_file(p, "old content that is longer");
    ASSERT_EQ(::chmod(p.c_str(), r.mode), 0);
    const fs::path other = dir / (std::string("other-") + r.name);
    if (r.linked) fs::create_hard_link(p, other);
    const ino_t inode = stat_of(p).st_ino;
    auto w = r.given ? write_atomic_mode(p, "new", *r.given) : write_atomic(p, "new");
    ASSERT_TRUE(w.has_value()) << r.name << ": " << w.error();
    const struct stat st = stat_of(p);
    EXPECT_EQ(st.st_mode & 07777, r.want) << r.name;
    EXPECT_EQ(test::read_file_or_empty(p), "new") << r.name;
    if (r.linked) {
      EXPECT_EQ(st.st_ino, inode) << r.name;
      EXPECT_EQ(st.st_nlink, 2u) << r.name;
      EXPECT_EQ(test::read_file_or_empty(other), "new") << r.name;
    }
  }
  // New files: the usual mode, or exactly the one given.
  ASSERT_TRUE(write_atomic_mode(dir / "fresh-key.json", "{}", 0600).has_value());
  EXPECT_EQ(stat_of(dir / "fresh-key.json").st_mode & 07777, 0600u);
  ASSERT_TRUE(write_atomic(dir / "fresh.json", "{}").has_value());
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(stat_of(dir / "fresh.json").st_mode & 07777, 0644u & ~mask);
  // The owner stays where this process may set it (CI runs as root).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "run.sh").c_str(), 4321, 4322), 0);
    ASSERT_TRUE(write_atomic(dir / "run.sh", "again").has_value());
    EXPECT_EQ(stat_of(dir / "run.sh").st_uid, 4321u);
    EXPECT_EQ(stat_of(dir / "run.sh").st_gid, 4322u);
    EXPECT_EQ(stat_of(dir / "run.sh").st_mode & 07777, 0755u);
  }
  EXPECT_EQ(file_count(dir), 9u);  // the rows' files, the two second names, the two new files: no temporary
}

// A process that has ended, for temporary names whose writer is gone.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

void age(const fs::path& p, int seconds) {
  struct timespec times[2] = {};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A temporary name in the shape of this version: the writer's id, then a stamp.
std::string short_temp(pid_t pid, int n) { return fmt::format(".velmo-tmp-{:08x}{:016x}", pid, n); }
// The shape earlier versions used, the target's name in front.
std::string long_temp(const std::string& target, pid_t pid, int n) {
  return fmt::format(".{}.velmo-tmp-{}-{}-0", target, pid, n);
}

TEST(TemporaryFiles, AWriteRemovesTheStaleTemporariesOfEitherShapeInItsFolder) {
  auto dir = test::fresh_dir("temps");
  const pid_t gone = ended_process();
  const pid_t running = ::getppid();  // the test runner
  struct Row {
    std::string name;
    int age_seconds;
    bool stays;
  } rows[] = {
      {short_temp(gone, 1), 0, false},                      // its writer was killed
      {short_temp(::getpid(), 2), 1800, false},             // this id, but older than this process
      {short_temp(running, 3), 7200, false},                // no write takes hours
      {short_temp(running, 4), 0, true},                    // a write in progress
      {long_temp("notes.txt", gone, 5), 0, false},          // left by an earlier version
      {long_temp("other.txt", running, 6), 7200, false},    // of any target in the folder
      {long_temp("notes.txt", running, 7), 0, true},
      {".notes.txt.velmo-tmp-draft", 0, true},              // not the shape of a temporary name
      {fmt::format(".velmo-tmp-{:08x}zz{:014x}", gone, 0), 0, true},  // not hex
      {fmt::format(".velmo-tmp-{:08x}{:015x}", gone, 0), 0, true},     // one digit short
  };
  for (const auto& r : rows) {
    test::write_file(dir / r.name, "partial");
    if (r.age_seconds > 0) age(dir / r.name, r.age_seconds);
  }
  ASSERT_TRUE(write_atomic(dir / "notes.txt", "whole").has_value());
  std::set<std::string> want{"notes.txt"};
  for (const auto& r : rows)
    if (r.stays) want.insert(r.name);
  EXPECT_EQ(names_in(dir), want);

  // The start-up sweep takes every stale one below a folder, never through a link, and not in the
  // folders it is told to pass by.
  const fs::path outside = test::fresh_dir("outside");
  test::write_file(outside / long_temp("x", gone, 1), "partial");
  test::write_file(dir / "deep" / "er" / long_temp("state.json", gone, 6), "partial");
  test::write_file(dir / "deep" / short_temp(gone, 8), "partial");
  test::write_file(dir / "passed" / short_temp(gone, 9), "partial");
  test::write_file(dir / short_temp(gone, 10), "partial");
  fs::create_directory_symlink(outside, dir / "deep" / "link");
  EXPECT_EQ(sweep_stale_temps(dir, [](std::string_view name) { return name == "passed"; }), 3u);
  EXPECT_FALSE(fs::exists(dir / short_temp(gone, 10)));
  EXPECT_TRUE(fs::exists(dir / short_temp(running, 4)));
  EXPECT_TRUE(fs::is_empty(dir / "deep" / "er"));
  EXPECT_TRUE(fs::exists(dir / "passed" / short_temp(gone, 9)));
  EXPECT_EQ(file_count(outside), 1u);
}

// Writes into one folder list it once: a run of writes into a big folder does not list it per write.
// (A folder someone else changed since is listed again: WriterKilledAtRandomPointsNeverTearsTheTarget.)
TEST(TemporaryFiles, AFolderIsListedOnceForAllItsWrites) {
  auto dir = test::fresh_dir("listed");
  for (int i = 0; i < 50; ++i) test::write_file(dir / fmt::format("f{}", i), "x");
  const uint64_t before = temp_sweep_listings();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_atomic(dir / fmt::format("f{}", i), "y").has_value());
  EXPECT_EQ(temp_sweep_listings() - before, 1u);
  // Another folder is a folder of its own.
  auto other = test::fresh_dir("listed");
  ASSERT_TRUE(write_atomic(other / "a", "y").has_value());
  EXPECT_EQ(temp_sweep_listings() - before, 2u);
}

// A writer that was running when its folder was swept and died afterwards does not move the
// folder's change time; its temporary goes at the next write into the folder all the same.
TEST(TemporaryFiles, ATemporaryWhoseWriterDiesAfterTheSweepGoesAtTheNextWrite) {
  auto dir = test::fresh_dir("late-death");
  const std::string folder = dir.string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A write in progress: the temporary made, the rename never reached.
    char name[4096];
    std::snprintf(name, sizeof name, "%s/.velmo-tmp-%08x%016x", folder.c_str(), static_cast<unsigned>(::getpid()), 7u);
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');
  const std::string temp = short_temp(child, 7);

  ASSERT_TRUE(write_atomic(dir / "a.txt", "1").has_value());
  ASSERT_TRUE(write_atomic(dir / "a.txt", "2").has_value());
  EXPECT_TRUE(fs::exists(dir / temp));  // its writer still runs
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ASSERT_TRUE(write_atomic(dir / "a.txt", "3").has_value());
  EXPECT_FALSE(fs::exists(dir / temp));
  EXPECT_EQ(names_in(dir), std::set<std::string>{"a.txt"});
  // Nothing mid-write is left: the writes after it list the folder no more.
  const uint64_t before = temp_sweep_listings();
  ASSERT_TRUE(write_atomic(dir / "a.txt", "4").has_value());
  EXPECT_EQ(temp_sweep_listings(), before);
}

// A temporary name has one length whatever the target's, so the longest name the system allows
// (255 bytes, or 85 Chinese characters) can be written and replaced.
TEST(TemporaryFiles, TheLongestFileNameCanBeWrittenAndReplaced) {
  auto dir = test::fresh_dir("long");
  std::string chinese;
  for (int i = 0; i < 85; ++i) chinese += "长";
  for (const std::string& name : {std::string(255, 'n'), chinese}) {
    ASSERT_EQ(name.size(), 255u);
    auto first = write_atomic(dir / name, "one");
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = write_atomic_mode(dir / name, "two", 0600);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(test::read_file_or_empty(dir / name), "two");
  }
  EXPECT_EQ(file_count(dir), 2u);
  const std::string t = temp_name();
  EXPECT_EQ(t.size(), kTempNameBytes);
  EXPECT_TRUE(is_temp_name(t));
  EXPECT_NE(t, temp_name());
}

TEST(AppendLine, ARecordAfterATornTailStartsOnItsOwnLine) {
  auto dir = test::fresh_dir("append");
  const struct {
    const char* before;
    const char* after;
  } rows[] = {
      {"", "rec\n"},
      {"whole\n", "whole\nrec\n"},
      {"{\"key\":\"to", "{\"key\":\"to\nrec\n"},
      {"a\r", "a\r\nrec\n"},
  };
  // A caller that closes the line itself gets no empty line.
  test::write_file(dir / "closing.jsonl", "torn");
  ASSERT_TRUE(append_line(dir / "closing.jsonl", "\n").has_value());
  EXPECT_EQ(test::read_file_or_empty(dir / "closing.jsonl"), "torn\n");
  int i = 0;
  for (const auto& r : rows) {
    const fs::path log = dir / fmt::format("{}.jsonl", i++);
    if (*r.before) test::write_file(log, r.before);
    ASSERT_TRUE(append_line(log, "rec\n").has_value());
    EXPECT_EQ(test::read_file_or_empty(log), r.after) << r.before;
  }

  // Appenders in several processes after a torn tail: the tail is closed once, no record is split
  // and no empty line appears.
  const fs::path log = dir / "shared.jsonl";
  test::write_file(log, "torn");
  std::vector<pid_t> children;
  for (int c = 0; c < 4; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int n = 0; n < 200; ++n) (void)append_line(log, fmt::format("{{\"c\":{},\"n\":{}}}\n", c, n));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  const std::string text = test::read_file_or_empty(log);
  ASSERT_TRUE(text.starts_with("torn\n"));
  size_t lines = 0;
  for (size_t at = 5; at < text.size();) {
    const size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = text.substr(at, nl - at);
    EXPECT_TRUE(line.starts_with("{\"c\":") && line.ends_with("}")) << line;
    ++lines;
    at = nl + 1;
  }
  EXPECT_EQ(lines, 800u);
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
