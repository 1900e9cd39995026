// The jobs' keeper program, a small static program that spawn_in_job starts once per process from a
// copy held in memory. That first process is the origin: it forks a keeper for every job, ahead of
// time, so that no job waits for an exec of ours or a cgroup move. A keeper is in its own session,
// the child subreaper of everything the command starts, and ends all of it when told to or when its
// owner's side of the socket closes (the owner's exit or crash). Its first child, the stub, joins the
// job's cgroup, waits for the command and becomes it.
//
// Plain C library calls only, so that it builds for every Linux architecture; it is linked
// statically, because it runs from memory with an empty environment.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "keeper_protocol.h"

using namespace velmo::keeper;

namespace {

void send_status(int fd, int32_t kind, int32_t a, int32_t b, int flags = 0) {
  const StatusMsg msg{kind, a, b};
  while (send(fd, &msg, sizeof msg, MSG_NOSIGNAL | flags) < 0 && errno == EINTR) {
  }
}

// Room for the descriptors a message may carry: three streams, or a job's two sockets.
constexpr int kMaxFds = 4;

// One message from `fd` with the descriptors it carries (close-on-exec); the byte count, or -1.
ssize_t receive(int fd, iovec* iov, size_t iovlen, int* fds, int* nfds) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = iovlen;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  *nfds = 0;
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got;
      memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (*nfds < kMaxFds) fds[(*nfds)++] = got;
      else close(got);
    }
  }
  return n;
}

bool write_text(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t len = strlen(text);
  const ssize_t n = write(fd, text, len);
  close(fd);
  return n == static_cast<ssize_t>(len);
}

// ---- The stub: the job's first process, and its command once told ----

char g_first_text[kGoChunk];
// The text's parts and the two null pointers, for all but huge commands: no heap to set up.
char* g_parts[2048];

// A failed start, said on the start socket before the stub goes.
[[noreturn]] void fail_start(int32_t stage, int err) {
  send_status(kStartFd, kFailed, stage, err);
  _exit(127);
}

[[noreturn]] void stub(const char* procs, int sigfd) {
  // The keeper's socket is not the stub's to hold, nor the command's.
  close(kSocketFd);
  close(sigfd);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The stub, and so the command and all it starts, goes into the job's cgroup; the keeper stays
  // outside, so that neither the cap nor the cgroup's kill touches it.
  if (procs[0] != '\0' && !write_text(procs, "0")) {
    send_status(kStartFd, kFailed, kStageCgroup, errno != 0 ? errno : EIO);
    _exit(0);
  }
  send_status(kStartFd, kReady, static_cast<int32_t>(getpid()), static_cast<int32_t>(getppid()));

  GoMsg go{};
  iovec first[2] = {{&go, sizeof go}, {g_first_text, sizeof g_first_text}};
  int fds[kMaxFds];
  int nfds = 0;
  const ssize_t n = receive(kStartFd, first, 2, fds, &nfds);
  if (n <= 0) _exit(0);  // let go of before its command came
  if (n < static_cast<ssize_t>(sizeof go) || go.kind != kGo) fail_start(kStageSetup, EINVAL);

  // The whole text, in the first message's room when it fits.
  char* text = g_first_text;
  size_t got = static_cast<size_t>(n) - sizeof go;
  if (go.length > sizeof g_first_text) {
    text = static_cast<char*>(malloc(go.length));
    if (!text) fail_start(kStageSetup, ENOMEM);
    memcpy(text, g_first_text, got);
  }
  while (got < go.length) {
    iovec rest{text + got, go.length - got};
    int extra[kMaxFds];
    int nextra = 0;
    const ssize_t m = receive(kStartFd, &rest, 1, extra, &nextra);
    for (int i = 0; i < nextra; ++i) close(extra[i]);
    if (m <= 0) fail_start(kStageSetup, m < 0 ? errno : EPIPE);
    got += static_cast<size_t>(m);
  }
  // The text, split into its parts: folder, path, argv and a null pointer, environment and another.
  const size_t count = 2 + go.argc + go.envc;
  char** parts = count + 2 <= sizeof g_parts / sizeof g_parts[0]
                     ? g_parts
                     : static_cast<char**>(calloc(count + 2, sizeof(char*)));
  if (!parts) fail_start(kStageSetup, ENOMEM);
  size_t found = 0;
  for (size_t i = 0, start = 0; i < go.length && found < count; ++i) {
    if (text[i] != '\0') continue;
    parts[found + (found >= 2 + go.argc ? 1 : 0)] = text + start;
    ++found;
    start = i + 1;
  }
  if (found != count || go.argc == 0) fail_start(kStageSetup, EINVAL);
  const char* workdir = parts[0];
  const char* path = parts[1];
  char** argv = parts + 2;
  char** envp = parts + 3 + go.argc;

  // The streams: those attached replace the stub's /dev/null.
  if (go.terminal) {
    if (nfds != 1) fail_start(kStageSetup, EINVAL);
    for (int i = 0; i < 3; ++i) dup2(fds[0], i);
    if (setsid() < 0 || ioctl(0, TIOCSCTTY, 0) < 0) fail_start(kStageSetup, errno);
  } else {
    // A process group of its own, which the keeper kills with one call when the job ends.
    setpgid(0, 0);
    int next = 0;
    for (int i = 0; i < 3; ++i) {
      if (!(go.streams & (1 << i))) continue;
      if (next >= nfds) fail_start(kStageSetup, EINVAL);
      dup2(fds[next++], i);
    }
  }
  if (workdir[0] != '\0' && chdir(workdir) != 0) fail_start(kStageWorkdir, errno);
  execve(path, argv, envp);
  fail_start(kStageProgram, errno);
}

alignas(16) char g_stub_stack[64 * 1024];
const char* g_stub_procs = "";
int g_stub_sigfd = -1;

int stub_entry(void*) { stub(g_stub_procs, g_stub_sigfd); }

// ---- The keeper ----

// How long a round of ending a job reaps before it reads the list of children again.
constexpr long kEndRoundMs = 20;

// SIGKILLs every process listed, by number, in the file at `path` (a process's children, or a
// cgroup's processes), however long the list; how many were listed.
long kill_listed(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  long listed = 0;
  long pid = 0;
  bool in_number = false;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The end of the file also ends a number still being read.
    for (ssize_t i = 0; i <= (n > 0 ? n - 1 : 0); ++i) {
      const char c = n > 0 ? buf[i] : ' ';
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
        ++listed;
        pid = 0;
        in_number = false;
      }
    }
    if (n <= 0) break;
  }
  close(fd);
  return listed;
}

// Every process of the job has been reaped: says so (the owner need not wait for anything else) and
// goes. The keeper's parent, the origin, reaps it.
[[noreturn]] void leave_empty() {
  send_status(kSocketFd, kLeaving, 0, 0);
  _exit(0);
}

long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Reaps every child that has ended, without waiting; how many, or -1 once there is no child left.
// Reports the command's status when it is among them.
long reap_ended(pid_t command, bool& reported) {
  long reaped = 0;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(-1, &status, WNOHANG | __WALL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (errno == ECHILD) return -1;
      _exit(1);
    }
    if (r == 0) return reaped;
    if (r == command && !reported) {
      send_status(kSocketFd, kExited, status, 0);
      reported = true;
    }
    ++reaped;
  }
}

// Kills every descendant and reaps it. First what reaches many at once: the cgroup's kill, the
// command's process group (a single call each, so that the bulk of a big job is told before any of
// it runs again), and, without a cgroup kill, each process on the cgroup's list. Then rounds: SIGKILL
// to every child, whose own children become ours when it dies, and reaping as deaths come, until no
// child at all is left. Nothing blocks on one process, and the list of children is read again at
// the start of each round, so that a process adopted in the meantime goes too. Reports the command's
// status if it had not been reported, and, while the job is not over yet, that the end is under way,
// so that the owner keeps waiting as long as processes still go.
[[noreturn]] void end_all(int sigfd, const char* procs, const char* kill_path, pid_t command, bool reported) {
  const bool cgroup_killed = kill_path[0] != '\0' && write_text(kill_path, "1");
  kill(-command, SIGKILL);
  if (!cgroup_killed && procs[0] != '\0') kill_listed(procs);
  for (;;) {
    kill_listed("/proc/thread-self/children");
    const long round_end = now_ms() + kEndRoundMs;
    for (;;) {
      const long reaped = reap_ended(command, reported);
      if (reaped < 0) leave_empty();
      if (reaped > 0) send_status(kSocketFd, kEnding, static_cast<int32_t>(reaped), 0, MSG_DONTWAIT);
      const long left = round_end - now_ms();
      if (left <= 0) break;
      pollfd death{sigfd, POLLIN, 0};
      if (poll(&death, 1, static_cast<int>(left)) > 0) {
        signalfd_siginfo info;
        while (read(sigfd, &info, sizeof info) > 0) {
        }
      }
    }
  }
}

[[noreturn]] void keeper(int sock, int start, const char* procs, const char* kill_path) {
  // The job's sockets take the place of the origin's.
  dup2(sock, kSocketFd);
  if (sock != kSocketFd) close(sock);
  if (start != kStartFd) {
    dup2(start, kStartFd);
    close(start);
  }
  fcntl(kSocketFd, F_SETFD, FD_CLOEXEC);
  fcntl(kStartFd, F_SETFD, FD_CLOEXEC);
  signal(SIGCHLD, SIG_DFL);
  setsid();
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  // The command's exits arrive on a signalfd; SIGCHLD stays blocked in the keeper.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  const int sigfd = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) {
    send_status(kStartFd, kFailed, kStageSetup, errno);
    _exit(0);
  }
  // The stub shares the keeper's memory until its exec (on a stack of its own), so that the exec has
  // no copy of ours to tear down, as with vfork; it has its own descriptors, folder and signals. It
  // also shares errno: that is safe because the keeper sleeps in poll() while its stub runs (nothing
  // comes on its socket before the owner has the started job, and SIGCHLD only with the stub's end),
  // and a keeper woken by the owner's end reads errno only once no child is left.
  g_stub_procs = procs;
  g_stub_sigfd = sigfd;
  const pid_t command = clone(stub_entry, g_stub_stack + sizeof g_stub_stack, CLONE_VM | SIGCHLD, nullptr);
  if (command < 0) {
    send_status(kStartFd, kFailed, kStageSetup, errno);
    _exit(0);
  }
  // The start socket is the stub's alone: its end at the exec tells the owner the command runs.
  close(kStartFd);

  bool reported = false;
  for (;;) {
    int status = 0;
    bool ended_now = false;
    int ended_status = 0;
    pid_t r;
    while ((r = waitpid(-1, &status, WNOHANG | __WALL)) > 0 || (r < 0 && errno == EINTR)) {
      if (r == command && !reported) {
        ended_now = true;
        ended_status = status;
        reported = true;
      }
    }
    const bool none_left = r < 0 && errno == ECHILD;
    // Once the command has ended and nothing it started is left, the job is over: no process can
    // join it any more. Its end and the keeper's leaving go in one message when they come together.
    if (ended_now) send_status(kSocketFd, kExited, ended_status, none_left ? 1 : 0);
    if (none_left && reported) {
      if (ended_now) _exit(0);
      leave_empty();
    }
    pollfd fds[2] = {{kSocketFd, POLLIN, 0}, {sigfd, POLLIN, 0}};
    const int pr = poll(fds, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    if (fds[1].revents) {
      signalfd_siginfo info;
      while (read(sigfd, &info, sizeof info) > 0) {
      }
    }
    if (fds[0].revents) {
      char order[16];
      const ssize_t got = recv(kSocketFd, order, sizeof order, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // told to end (a byte), or let go (the end of the socket)
    }
  }
  end_all(sigfd, procs, kill_path, command, reported);
}

// ---- The origin ----

char g_request[kMaxMakeBytes + 1];

[[noreturn]] void origin() {
  // Keepers are reaped without a word; each says what matters on its own socket.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ignore.sa_flags = SA_NOCLDWAIT;
  sigaction(SIGCHLD, &ignore, nullptr);
  prctl(PR_SET_NAME, "velmo-keeper");  // started by a /proc/self/fd path, it would be named "5"
  fcntl(kSocketFd, F_SETFD, FD_CLOEXEC);
  close_range(kSocketFd + 1, ~0U, 0);
  for (;;) {
    iovec iov{g_request, kMaxMakeBytes};
    int fds[kMaxFds];
    int nfds = 0;
    const ssize_t n = receive(kSocketFd, &iov, 1, fds, &nfds);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);  // the owner is gone
    for (int i = 2; i < nfds; ++i) close(fds[i]);
    if (nfds < 2) {
      if (nfds == 1) close(fds[0]);
      continue;
    }
    const int sock = fds[0];
    const int start = fds[1];
    MakeMsg make{};
    memcpy(&make, g_request, static_cast<size_t>(n) < sizeof make ? static_cast<size_t>(n) : sizeof make);
    g_request[n] = '\0';
    const char* procs = g_request + sizeof make;
    const char* kill_path = procs;
    while (kill_path < g_request + n && *kill_path != '\0') ++kill_path;
    if (kill_path < g_request + n) ++kill_path;
    if (n >= static_cast<ssize_t>(sizeof make) && make.kind == kMake) {
      const pid_t pid = _Fork();  // no fork handlers to run: there are none here
      if (pid == 0) keeper(sock, start, procs, kill_path);
      if (pid < 0) send_status(start, kFailed, kStageSetup, errno);
    }
    close(sock);
    close(start);
  }
}

}  // namespace

int main() { origin(); }
