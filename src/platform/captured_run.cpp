/*
 * Runs a program with its output on a pipe, gathers that output and then reaps the child. One
 * thread does it all, so the wait is cut into short polls with a look at the stop flag between
 * them. The loop ends at the pipe's end, not at the child's exit, and each path after a successful
 * start passes through wait_child, so no zombie is left.
 */
#include "platform/captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace velmo::platform {

namespace {

constexpr int kStopPollMs = 100;

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Gives -1 both for a death by signal and for a failed waitpid.
int wait_child(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::expected<CapturedRun, std::string> run_captured(const std::vector<std::string>& argv,
                                                     const std::atomic<bool>* stop) {
  if (argv.empty()) return std::unexpected(std::string("无法启动 ：没有程序"));
  int fds[2];
  // Close-on-exec keeps both ends out of the child; the dup2 copy on its standard output does not
  // carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  Fd read_end{fds[0]};
  Fd write_end{fds[1]};

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, defaults;
  // A blocked mask and ignored signals survive exec, so the child is given an empty mask and
  // default SIGPIPE and SIGCHLD.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(fmt::format("无法启动 {}：{}", argv[0], errno_text(rc)));
  // While we hold a write end, read never reports the end of the pipe and the loop would not
  // finish.
  write_end.reset();

  CapturedRun run;
  char buf[4096];
  while (true) {
    if (stop && stop->load()) {
      ::kill(pid, SIGKILL);
      wait_child(pid);
      return std::unexpected(std::string("已停止"));
    }
    pollfd p{read_end.fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, kStopPollMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) continue;
    const ssize_t n = ::read(read_end.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  // Closed before the wait: after a read error, a child still writing would otherwise block on a
  // full pipe and never exit.
  read_end.reset();
  run.exit_code = wait_child(pid);
  return run;
}

}  // namespace velmo::platform
