// Jobs: the JobChild that owns a started command's job, and spawn_in_job. The keepers, the job's
// cgroup and the start of the command with its streams are in the other job_*.cpp files.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "platform/job_parts.h"
#include "platform/keeper/keeper_protocol.h"

namespace velmo::platform {

namespace jobs {

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int wait_status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);  // the shell's convention for a death by signal
  return 128;
}

}  // namespace jobs

using jobs::close_fd;
using keeper::StatusMsg;

// ---- JobChild ----

JobChild& JobChild::operator=(JobChild&& other) noexcept {
  if (this != &other) {
    close_job();
    keeper_ = std::exchange(other.keeper_, -1);
    pid_ = std::exchange(other.pid_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    pty_fd_ = std::exchange(other.pty_fd_, -1);
    keeper_fd_ = std::exchange(other.keeper_fd_, -1);
    keeper_gone_ = std::exchange(other.keeper_gone_, false);
    keeper_leaving_ = std::exchange(other.keeper_leaving_, false);
    exit_ = std::exchange(other.exit_, std::nullopt);
    cgroup_ = std::exchange(other.cgroup_, std::string());
    cgroup_limit_ = std::exchange(other.cgroup_limit_, std::nullopt);
  }
  return *this;
}

JobChild::~JobChild() { close_job(); }

void JobChild::close_stdin() { close_fd(in_fd_); }
void JobChild::close_stdout() { close_fd(out_fd_); }
void JobChild::close_stderr() { close_fd(err_fd_); }
void JobChild::close_terminal() { close_fd(pty_fd_); }
int JobChild::take_stdin() { return std::exchange(in_fd_, -1); }
int JobChild::take_stdout() { return std::exchange(out_fd_, -1); }
int JobChild::take_stderr() { return std::exchange(err_fd_, -1); }
int JobChild::take_terminal() { return std::exchange(pty_fd_, -1); }

bool JobChild::resize_terminal(TerminalSize size) {
  if (pty_fd_ < 0) return false;
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  return ::ioctl(pty_fd_, TIOCSWINSZ, &ws) == 0;
}

// How long closing a job waits while nothing of it goes: no word from its keeper and, where the job
// has a cgroup, no fewer processes in it. That is a task that does not die (or a keeper stuck in the
// kernel). The keeper is not cut short then (it alone reaches every process of the job): it carries
// on alone and goes once the last task has.
constexpr std::chrono::seconds kNothingGoes{10};
constexpr std::chrono::milliseconds kCloseLook{250};

// Reads what the keeper has reported so far, without waiting. The socket stays open after its end
// (it is the exit descriptor callers may poll) until the job is closed.
void JobChild::read_status() {
  while (keeper_fd_ >= 0 && !keeper_gone_) {
    StatusMsg msg{};
    const ssize_t n = ::recv(keeper_fd_, &msg, sizeof msg, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n == static_cast<ssize_t>(sizeof msg)) {
      if (msg.kind == keeper::kExited && !exit_) exit_ = jobs::wait_status_code(msg.a);
      if (msg.kind == keeper::kLeaving || (msg.kind == keeper::kExited && msg.b == 1)) keeper_leaving_ = true;
      continue;
    }
    // The keeper is gone: without a reported status the command counts as killed. Gone before its
    // job was over (killed from outside), it leaves the job's processes to nobody: they are swept
    // out of the job's cgroup until none is left. One kill is not enough: what forks meanwhile
    // (a loop of setsid children) would live on and hold the job's pipes open.
    if (!exit_) exit_ = 128 + SIGKILL;
    keeper_gone_ = true;
    if (!keeper_leaving_) jobs::sweep_job_cgroup(cgroup_, kNothingGoes);
  }
}

std::optional<int> JobChild::peek_exit() {
  if (!exit_) read_status();
  return exit_;
}

std::optional<int> JobChild::wait_exit(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!peek_exit() && keeper_fd_ >= 0 && !keeper_gone_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{keeper_fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return exit_;
}

void JobChild::terminate_job() {
  if (keeper_fd_ < 0 || keeper_gone_) return;
  // A keeper that is already gone (its job over) makes this fail with EPIPE, never a signal. The
  // order never waits: a socket too full to take it holds unread orders already.
  while (::send(keeper_fd_, "k", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

void JobChild::close_job() {
  close_stdin();
  close_stdout();
  close_stderr();
  close_terminal();
  if (keeper_fd_ < 0) return;
  // The end of our side tells the keeper to end every process of the job and then itself. It says
  // when it is leaving and, while it ends a big job, that processes are still going: we wait as long
  // as it keeps saying so. A keeper that said it is leaving needs no order.
  read_status();
  if (!keeper_leaving_ && !keeper_gone_) ::shutdown(keeper_fd_, SHUT_WR);
  auto last_going = std::chrono::steady_clock::now();
  size_t fewest = SIZE_MAX;
  while (!keeper_gone_ && !keeper_leaving_) {
    pollfd p{keeper_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(kCloseLook.count()));
    if (r < 0 && errno != EINTR) break;
    const auto now = std::chrono::steady_clock::now();
    if (r > 0) {
      read_status();
      last_going = now;
      continue;
    }
    if (!cgroup_.empty()) {
      const size_t left = jobs::job_cgroup_processes(cgroup_);
      if (left < fewest) last_going = now;
      fewest = std::min(fewest, left);
    }
    if (now - last_going > kNothingGoes) break;
  }
  // A keeper that disappeared before its job was over: what it left in the job's cgroup goes now.
  if (keeper_gone_ && !keeper_leaving_) jobs::sweep_job_cgroup(cgroup_, kNothingGoes);
  close_fd(keeper_fd_);
  const bool empty = keeper_leaving_;
  keeper_ = -1;
  pid_ = -1;
  keeper_gone_ = false;
  keeper_leaving_ = false;
  jobs::return_job_cgroup(jobs::JobCgroup{std::exchange(cgroup_, std::string()), cgroup_limit_}, empty);
}

std::expected<JobChild, std::string> spawn_in_job(const ChildCommand& command) {
  for (int attempt = 0;; ++attempt) {
    auto ready = jobs::take_keeper();
    if (!ready) return std::unexpected(ready.error());
    auto started = jobs::start_on(std::move(*ready), command);
    if (started) {
      JobChild child;
      child.keeper_ = started->keeper;
      child.pid_ = started->pid;
      child.in_fd_ = started->fds[0];
      child.out_fd_ = started->fds[1];
      child.err_fd_ = started->fds[2];
      child.pty_fd_ = started->fds[3];
      child.keeper_fd_ = started->fds[4];
      child.cgroup_ = std::move(started->cgroup.dir);
      child.cgroup_limit_ = started->cgroup.limit;
      return child;
    }
    if (!started.error().retry || attempt == 1) return std::unexpected(std::move(started.error().error));
  }
}

}  // namespace velmo::platform
