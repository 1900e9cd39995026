/*
 * Lets one process wait until an executable is free, and start another program that outlives it.
 * The waiting side combines two signs of use: the file lock that a running program takes on its
 * own executable, and a search of /proc for processes running the same file. The starting side
 * spawns into a new session, and leaves reaping either to the caller or to a background thread.
 */
#include "update/runner_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/fs.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kReleasePoll{250};

// Some other process of this user runs the file with this device and inode.
bool exe_in_use(const struct stat& exe) {
  std::error_code ec;
  const uid_t me = ::getuid();
  const std::string self = std::to_string(::getpid());
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    struct stat owner {};
    if (::stat(it->path().c_str(), &owner) != 0 || owner.st_uid != me) continue;
    struct stat st {};
    if (::stat((it->path() / "exe").c_str(), &st) != 0) continue;
    // Device and inode identify the file itself, so a process still matches when its executable
    // was renamed or started through another path.
    if (st.st_dev == exe.st_dev && st.st_ino == exe.st_ino) return true;
  }
  return false;
}

bool exe_released(const fs::path& exe) {
  const int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as not released, so a missing executable uses up the whole
  // timeout.
  if (fd < 0) return false;
  struct stat st {};
  // The lock is only tried, never waited for, so the caller's timeout stays in charge. A shared
  // lock the caller itself holds on this file through another open would also make it fail.
  bool free = ::fstat(fd, &st) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && !exe_in_use(st);
  ::close(fd);  // drops the lock as well
  return free;
}

}  // namespace

void hold_own_executable_lock() {
  // The descriptor is deliberately never closed, since closing it would drop the lock; as a static
  // it is opened once, however often this is called.
  static const int fd = [] {
    const int f = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (f >= 0) (void)::flock(f, LOCK_SH);
    return f;
  }();
  (void)fd;
}

std::expected<void, std::string> wait_for_exe_release(const fs::path& exe, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Tested before the clock, so even a zero timeout gets one attempt.
    if (exe_released(exe)) return {};
    if (std::chrono::steady_clock::now() - start >= timeout) return std::unexpected(std::string("主进程未在 60 秒内退出"));
    std::this_thread::sleep_for(kReleasePoll);
  }
}

std::expected<pid_t, std::string> spawn_detached(const fs::path& exe, const std::vector<std::string>& args) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none;
  sigemptyset(&none);
  // A blocked signal mask is inherited by the new program, so it is started with an empty one.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Closes from 3 upwards; standard output and error stay shared with this process.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string path = exe.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, which is why errno is not consulted.
  const int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(os_error_text(err));
  return pid;
}

std::expected<void, std::string> start_detached(const fs::path& exe, const std::vector<std::string>& args) {
  auto pid = spawn_detached(exe, args);
  if (!pid) return std::unexpected(pid.error());
  // Reap it when it ends so it never lingers as a zombie of ours.
  std::thread([pid = *pid] {
    int status = 0;
    (void)::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

bool process_alive(pid_t pid) {
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  std::getline(in, stat);
  // "pid (comm) S ...": the state follows the last ')'.
  const auto close = stat.rfind(')');
  // Searching from the end copes with a ')' inside the program name: in "12 (a) b) Z 1" the state
  // found is Z. When the line is unreadable or too short the process counts as alive, as the
  // signal test has already found it.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace velmo
