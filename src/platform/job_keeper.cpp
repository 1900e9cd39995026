// The keepers of jobs: the keeper program, held in a memory file; its first process, the origin,
// which forks a keeper for each job; and the keeper asked for ahead of time for the next job.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/job_parts.h"
#include "platform/keeper/keeper_protocol.h"

namespace velmo::platform {
extern const unsigned char kKeeperImage[];
extern const std::size_t kKeeperImageSize;
}  // namespace velmo::platform

namespace velmo::platform::jobs {

namespace {

using keeper::MakeMsg;
using keeper::StatusMsg;

// A descriptor moved above the standard streams and the keeper's socket, so that putting the
// origin's descriptors into place never overwrites one still to be placed.
bool lift_fd(int& fd) {
  if (fd < 0 || fd > keeper::kSocketFd) return true;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, keeper::kSocketFd + 1);
  if (high < 0) return false;
  ::close(fd);
  fd = high;
  return true;
}

// The keeper program in a sealed memory file, started by its /proc/self/fd path; once per process.
struct KeeperProgram {
  std::string path;
  std::string error;  // why there is none
};

const KeeperProgram& keeper_program() {
  static const KeeperProgram program = [] {
    KeeperProgram p;
    constexpr unsigned kMfdExec = 0x10U;  // asks for an executable memory file where that is a choice
    int fd = ::memfd_create("velmo-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("velmo-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
      p.error = errno_text(errno);
      return p;
    }
    // Above the numbers the origin's start puts its own descriptors on, or its path would name those.
    if (!lift_fd(fd)) {
      p.error = errno_text(errno);
      ::close(fd);
      return p;
    }
    size_t done = 0;
    while (done < kKeeperImageSize) {
      const ssize_t n = ::write(fd, kKeeperImage + done, kKeeperImageSize - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        p.error = errno_text(n < 0 ? errno : EIO);
        ::close(fd);
        return p;
      }
      done += static_cast<size_t>(n);
    }
    ::fchmod(fd, 0500);
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    p.path = fmt::format("/proc/self/fd/{}", fd);  // the descriptor stays open for the process's life
    return p;
  }();
  return program;
}

// posix_spawn's objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The origin: the keeper program's first process, which forks the keepers. One per process; a child
// made by fork() starts its own.
struct Origin {
  pid_t owner = 0;
  pid_t pid = -1;
  int fd = -1;
};

// A keeper asked for ahead of time, with its job's cgroup: our ends of its socket and of its stub's
// start socket. The stub's first word (ready or failed) is read when the keeper is taken.
struct Spare {
  int fd = -1;
  int start = -1;
  JobCgroup cgroup;
  std::string error;  // why it could not be asked for
};

std::mutex g_origin_mu;
Origin g_origin;
std::vector<Spare> g_spares;
constexpr size_t kSpares = 1;

// After a fork() the origin, the waiting keepers and the cgroups are the parent's: this process lets
// go of its copies and starts afresh.
void forget_the_parents() {
  if (g_origin.owner == ::getpid()) return;
  close_fd(g_origin.fd);
  for (auto& s : g_spares) {
    close_fd(s.fd);
    close_fd(s.start);
  }
  g_spares.clear();
  g_origin = Origin{::getpid(), -1, -1};
  forget_job_cgroups();
}

std::expected<void, std::string> start_origin() {
  const KeeperProgram& program = keeper_program();
  if (program.path.empty()) return std::unexpected(fmt::format("job keeper: {}", program.error));
  int sock[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock) != 0) return std::unexpected(errno_text(errno));
  if (!lift_fd(sock[1])) {
    const int e = errno;
    close_fd(sock[0]);
    close_fd(sock[1]);
    return std::unexpected(errno_text(e));
  }
  // Nothing of ours goes along: its streams are /dev/null, its environment empty (each command
  // brings its own), every signal at its default and none blocked.
  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
  ::posix_spawn_file_actions_adddup2(&setup.actions, sock[1], keeper::kSocketFd);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char name[] = "velmo-keeper";
  char* argv[] = {name, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.path.c_str(), &setup.actions, &setup.attr, argv, envp);
  close_fd(sock[1]);
  if (spawned != 0) {
    close_fd(sock[0]);
    return std::unexpected(fmt::format("job keeper: {}", errno_text(spawned)));
  }
  g_origin.pid = pid;
  g_origin.fd = sock[0];
  return {};
}

// Asks the origin for a keeper (under g_origin_mu). An origin that has gone is started again once.
Spare make_spare() {
  Spare spare;
  auto cgroup = take_job_cgroup();
  if (!cgroup) {
    spare.error = cgroup.error();
    return spare;
  }
  spare.cgroup = std::move(*cgroup);
  const bool v2 = cgroups_have_kill();
  std::string request(sizeof(MakeMsg), '\0');
  const MakeMsg make{keeper::kMake};
  std::memcpy(request.data(), &make, sizeof make);
  if (!spare.cgroup.dir.empty()) request += spare.cgroup.dir + "/cgroup.procs";
  request.push_back('\0');
  if (!spare.cgroup.dir.empty() && v2) request += spare.cgroup.dir + "/cgroup.kill";
  request.push_back('\0');

  int sock[2] = {-1, -1};
  int start[2] = {-1, -1};
  const auto fail = [&](std::string error) {
    return_job_cgroup(std::exchange(spare.cgroup, {}), true);
    for (int* fd : {&sock[0], &sock[1], &start[0], &start[1]}) close_fd(*fd);
    spare.error = std::move(error);
    return std::move(spare);
  };
  if (request.size() > static_cast<size_t>(keeper::kMaxMakeBytes)) return fail(errno_text(ENAMETOOLONG));
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock) != 0 ||
      ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, start) != 0)
    return fail(errno_text(errno));
  for (int attempt = 0;; ++attempt) {
    if (g_origin.fd < 0) {
      if (auto started = start_origin(); !started) return fail(started.error());
    }
    const iovec part{request.data(), request.size()};
    const int theirs[] = {sock[1], start[1]};
    if (send_with_fds(g_origin.fd, {&part, 1}, theirs) >= 0) break;
    const int e = errno;
    // The origin is gone (killed from outside): reap it and start another.
    close_fd(g_origin.fd);
    if (g_origin.pid > 0) ::waitpid(g_origin.pid, nullptr, 0);
    g_origin.pid = -1;
    if (attempt == 1 || (e != EPIPE && e != ECONNRESET && e != ECONNREFUSED)) return fail(errno_text(e));
  }
  close_fd(sock[1]);
  close_fd(start[1]);
  spare.fd = sock[0];
  spare.start = start[0];
  return spare;
}

// Lets go of a keeper that got no command.
void discard_spare(Spare& spare) {
  close_fd(spare.fd);
  close_fd(spare.start);
  return_job_cgroup(std::exchange(spare.cgroup, {}), false);
}

// Waits for the stub's first word and puts the cap of the moment into its cgroup.
std::expected<ReadyKeeper, std::string> ready_keeper(Spare spare) {
  if (!spare.error.empty()) return std::unexpected(std::move(spare.error));
  StatusMsg msg{};
  ssize_t n;
  while ((n = ::recv(spare.start, &msg, sizeof msg, 0)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof msg) || msg.kind != keeper::kReady) {
    const bool failed = n == static_cast<ssize_t>(sizeof msg) && msg.kind == keeper::kFailed;
    discard_spare(spare);
    if (!failed) return std::unexpected(errno_text(n < 0 ? errno : ECHILD));
    errno = msg.b;
    if (msg.a == keeper::kStageCgroup) return std::unexpected(last_os_error_with_context("把进程收进 Job"));
    return std::unexpected(errno_text(msg.b));
  }
  ReadyKeeper ready{spare.fd, spare.start, std::move(spare.cgroup), msg.a, msg.b};
  if (auto capped = cap_job_cgroup(ready.cgroup); !capped) {
    discard_keeper(ready, false);
    return std::unexpected(std::move(capped.error()));
  }
  return ready;
}

}  // namespace

std::expected<ReadyKeeper, std::string> take_keeper() {
  Spare spare;
  {
    std::lock_guard lk(g_origin_mu);
    forget_the_parents();
    if (!g_spares.empty()) {
      spare = std::move(g_spares.back());
      g_spares.pop_back();
    }
  }
  if (spare.start >= 0 || !spare.error.empty()) {
    // One asked for a while ago may have met a passing failure: a fresh one says how things stand now.
    if (auto ready = ready_keeper(std::move(spare))) return ready;
  }
  Spare fresh;
  {
    std::lock_guard lk(g_origin_mu);
    fresh = make_spare();
  }
  return ready_keeper(std::move(fresh));
}

void ask_for_spares() {
  std::lock_guard lk(g_origin_mu);
  forget_the_parents();
  while (g_spares.size() < kSpares) g_spares.push_back(make_spare());
}


void discard_keeper(ReadyKeeper& keeper, bool empty) {
  close_fd(keeper.fd);
  close_fd(keeper.start);
  return_job_cgroup(std::exchange(keeper.cgroup, {}), empty);
}

ssize_t send_with_fds(int sock, std::span<const iovec> parts, std::span<const int> fds) {
  if (fds.size() > 4) {
    errno = EINVAL;
    return -1;
  }
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(parts.data());
  msg.msg_iovlen = parts.size();
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t n;
  while ((n = ::sendmsg(sock, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n;
}

}  // namespace velmo::platform::jobs
