// The keeper of one job, as a program of its own without a C library: spawn_in_job starts it from
// a copy held in memory, so starting a job costs a small exec instead of a copy of our address
// space. It is in its own session, the child subreaper of everything the command starts, and ends
// all of it when told to or when its owner's side of the socket closes (the owner's exit or crash).
//
// x86-64 Linux only: system calls by hand, no C library, no allocation.
#include <asm/unistd.h>
#include <linux/errno.h>
#include <linux/prctl.h>
#include <linux/signalfd.h>
#include <linux/wait.h>
#include <stddef.h>
#include <stdint.h>

#include "keeper_protocol.h"

#if !defined(__x86_64__)
#error "the job keeper is written for x86-64 Linux"
#endif

using namespace velmo::keeper;

namespace {

long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long ret;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}

template <class P>
long arg(P* p) {
  return reinterpret_cast<long>(p);
}

constexpr long kAtFdcwd = -100;
constexpr long kReadOnly = 0;
constexpr long kWriteOnly = 1;
constexpr long kCloseOnExec = 02000000;
constexpr long kMsgNoSignal = 0x4000;
constexpr long kPollIn = 0x1;
constexpr long kSigSetMask = 2;
constexpr long kSigBlock = 0;
constexpr long kSigChld = 17;
constexpr long kSigKill = 9;
constexpr long kTiocSctty = 0x540E;
constexpr long kSetFd = 2;  // F_SETFD
constexpr long kFdCloexec = 1;

struct PollFd {
  int fd;
  short events;
  short revents;
};

[[noreturn]] void exit_now(int code) {
  for (;;) sys(__NR_exit_group, code);
}

void send_status(int32_t kind, int32_t a, int32_t b) {
  const StatusMsg msg{kind, a, b};
  while (sys(__NR_sendto, kSocketFd, arg(&msg), sizeof msg, kMsgNoSignal, 0, 0) == -EINTR) {
  }
}

// Every process of the job has been reaped: says so (the owner need not wait for anything else) and
// goes.
[[noreturn]] void leave_empty() {
  send_status(kLeaving, 0, 0);
  exit_now(kClean);
}

bool write_text(const char* path, const char* text, long len) {
  const long fd = sys(__NR_openat, kAtFdcwd, arg(path), kWriteOnly | kCloseOnExec);
  if (fd < 0) return false;
  const long n = sys(__NR_write, fd, arg(text), len);
  sys(__NR_close, fd);
  return n == len;
}

// The command's side of the fork: into the job's cgroup, onto its terminal, into its folder, exec.
[[noreturn]] void start_command(char** argv, char** envp, int report_fd) {
  const auto fail = [&](int32_t stage, long err) {
    const int32_t what[2] = {stage, static_cast<int32_t>(-err)};
    sys(__NR_write, report_fd, arg(what), sizeof what);
    exit_now(127);
  };
  const uint64_t none = 0;
  sys(__NR_rt_sigprocmask, kSigSetMask, arg(&none), 0, sizeof none);
  // The command and all it starts go into the job's cgroup; the keeper stays outside, so that
  // neither the cap nor the cgroup's kill touches it.
  if (argv[3][0] != '\0') {
    const long fd = sys(__NR_openat, kAtFdcwd, arg(argv[3]), kWriteOnly | kCloseOnExec);
    if (fd < 0) fail(kStageCgroup, fd);
    const long n = sys(__NR_write, fd, arg("0"), 1);
    if (n != 1) fail(kStageCgroup, n < 0 ? n : -EIO);
    sys(__NR_close, fd);
  }
  if (argv[1][0] == 't') {
    long r = sys(__NR_setsid);
    if (r >= 0) r = sys(__NR_ioctl, 0, kTiocSctty, 0);
    if (r < 0) fail(kStageSetup, r);
  }
  if (argv[2][0] != '\0') {
    const long r = sys(__NR_chdir, arg(argv[2]));
    if (r < 0) fail(kStageWorkdir, r);
  }
  const long r = sys(__NR_execve, arg(argv[5]), arg(argv + kFirstCommandArg), arg(envp));
  fail(kStageProgram, r);
  exit_now(127);
}

// SIGKILLs every child listed in /proc/thread-self/children; whether there was any.
bool kill_children() {
  char buf[4096];
  long len = 0;
  const long fd = sys(__NR_openat, kAtFdcwd, arg("/proc/thread-self/children"), kReadOnly | kCloseOnExec);
  if (fd >= 0) {
    long n;
    while (len < static_cast<long>(sizeof buf) - 1 && (n = sys(__NR_read, fd, arg(buf + len), sizeof buf - 1 - len)) > 0)
      len += n;
    sys(__NR_close, fd);
  }
  bool any = false;
  long pid = 0;
  bool in_number = false;
  for (long i = 0; i <= len; ++i) {
    const char c = i < len ? buf[i] : ' ';
    if (c >= '0' && c <= '9') {
      pid = pid * 10 + (c - '0');
      in_number = true;
    } else if (in_number) {
      sys(__NR_kill, pid, kSigKill);
      any = true;
      pid = 0;
      in_number = false;
    }
  }
  return any;
}

// Kills every descendant: SIGKILL to our children, whose own children then become ours, until there
// is no child left at all. Reports the command's status if it had not been reported.
[[noreturn]] void end_all(char** argv, long command, bool reported) {
  if (argv[4][0] != '\0') write_text(argv[4], "1", 1);
  for (;;) {
    const bool any = kill_children();
    int status = 0;
    const long r = sys(__NR_wait4, -1, arg(&status), any ? 0 : WNOHANG, 0);
    if (r == command && !reported) {
      send_status(kExited, status, 0);
      reported = true;
    }
    if (r == -ECHILD) leave_empty();
    if (r < 0 && r != -EINTR) exit_now(kUnclean);
  }
}

[[noreturn]] void keeper(int argc, char** argv, char** envp) {
  if (argc <= kFirstCommandArg) exit_now(kUnclean);
  sys(__NR_setsid);
  sys(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1);
  sys(__NR_prctl, PR_SET_NAME, arg("velmo-keeper"));  // started by a /proc/self/fd path, it would be named "5"
  // The socket is the keeper's alone: the command must not hold it (nor anything else of ours).
  sys(__NR_fcntl, kSocketFd, kSetFd, kFdCloexec);
  sys(__NR_close_range, kSocketFd + 1, ~0U, 0);

  // The command's exits arrive on a signalfd; SIGCHLD stays blocked in the keeper.
  const uint64_t chld = 1ULL << (kSigChld - 1);
  sys(__NR_rt_sigprocmask, kSigBlock, arg(&chld), 0, sizeof chld);
  const long sigfd = sys(__NR_signalfd4, -1, arg(&chld), sizeof chld, kCloseOnExec);

  int report[2];
  long r = sys(__NR_pipe2, arg(report), kCloseOnExec);
  if (r < 0 || sigfd < 0) {
    send_status(kFailed, kStageSetup, static_cast<int32_t>(r < 0 ? -r : -sigfd));
    exit_now(kClean);
  }
  const long command = sys(__NR_clone, kSigChld, 0, 0, 0, 0);
  if (command == 0) start_command(argv, envp, report[1]);
  sys(__NR_close, report[1]);
  // The keeper lets go of the command's streams, so that their other ends see the command's end.
  for (int fd = 0; fd < 3; ++fd) sys(__NR_close, fd);
  if (command < 0) {
    send_status(kFailed, kStageSetup, static_cast<int32_t>(-command));
    exit_now(kClean);
  }
  int32_t what[2] = {0, 0};
  while ((r = sys(__NR_read, report[0], arg(what), sizeof what)) == -EINTR) {
  }
  sys(__NR_close, report[0]);
  if (r == static_cast<long>(sizeof what)) {
    int status = 0;
    while (sys(__NR_wait4, command, arg(&status), 0, 0) == -EINTR) {
    }
    send_status(kFailed, what[0], what[1]);
    exit_now(kClean);
  }
  send_status(kStarted, static_cast<int32_t>(command), 0);

  bool reported = false;
  for (;;) {
    int status = 0;
    while ((r = sys(__NR_wait4, -1, arg(&status), WNOHANG, 0)) > 0) {
      if (r == command && !reported) {
        send_status(kExited, status, 0);
        reported = true;
      }
    }
    // Once the command has ended and nothing it started is left, the job is over: no process can
    // join it any more.
    if (r == -ECHILD && reported) leave_empty();
    PollFd fds[2] = {{kSocketFd, kPollIn, 0}, {static_cast<int>(sigfd), kPollIn, 0}};
    const long pr = sys(__NR_poll, arg(fds), 2, -1);
    if (pr == -EINTR) continue;
    if (pr < 0) break;
    if (fds[1].revents) {
      signalfd_siginfo info;
      sys(__NR_read, sigfd, arg(&info), sizeof info);
    }
    if (fds[0].revents) {
      char byte[16];
      const long got = sys(__NR_recvfrom, kSocketFd, arg(byte), sizeof byte, 0, 0, 0);
      if (got == -EINTR || got == -EAGAIN) continue;
      break;  // told to end (a byte), or let go (the end of the socket)
    }
  }
  end_all(argv, command, reported);
}

}  // namespace

// The compiler may call these for plain copies and clears.
extern "C" void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  while (n--) *d++ = static_cast<unsigned char>(c);
  return dst;
}
extern "C" void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  while (n--) *d++ = *s++;
  return dst;
}

extern "C" [[noreturn]] void keeper_entry(long* sp) {
  const int argc = static_cast<int>(sp[0]);
  char** argv = reinterpret_cast<char**>(sp + 1);
  keeper(argc, argv, argv + argc + 1);
}

__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  xor %rbp, %rbp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call keeper_entry\n"
    "  hlt\n");
