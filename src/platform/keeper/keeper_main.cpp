// The jobs' keeper program, without a C library: spawn_in_job starts it once per process from a
// copy held in memory. That first process is the origin: it forks a keeper for every job, ahead of
// time, so that no job waits for an exec of ours or a cgroup move. A keeper is in its own session,
// the child subreaper of everything the command starts, and ends all of it when told to or when its
// owner's side of the socket closes (the owner's exit or crash). Its first child, the stub, joins the
// job's cgroup, waits for the command and becomes it.
//
// x86-64 Linux only: system calls by hand, no C library, no allocation but mmap.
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
constexpr long kMsgCmsgCloexec = 0x40000000;
constexpr long kPollIn = 0x1;
constexpr long kSigSetMask = 2;
constexpr long kSigBlock = 0;
constexpr long kSigChld = 17;
constexpr long kSigKill = 9;
constexpr long kSigIgn = 1;
constexpr long kSigDfl = 0;
constexpr long kSaNoCldWait = 2;
constexpr long kTiocSctty = 0x540E;
constexpr long kSetFd = 2;  // F_SETFD
constexpr long kFdCloexec = 1;
constexpr int kSolSocket = 1;
constexpr int kScmRights = 1;
constexpr long kProtRw = 3;
constexpr long kMapPrivateAnon = 0x22;
constexpr long kCloneVm = 0x100;

struct PollFd {
  int fd;
  short events;
  short revents;
};

struct IoVec {
  void* base;
  size_t len;
};

struct MsgHdr {
  void* name;
  int namelen;
  IoVec* iov;
  size_t iovlen;
  void* control;
  size_t controllen;
  int flags;
};

struct CmsgHdr {
  size_t len;
  int level;
  int type;
};

struct KernelSigaction {
  long handler;
  unsigned long flags;
  long restorer;
  uint64_t mask;
};

// Room for the descriptors a message may carry: three streams, or a job's two sockets.
constexpr int kMaxFds = 4;
struct alignas(CmsgHdr) Control {
  CmsgHdr head;
  int fds[kMaxFds];
};

}  // namespace

// clone() whose child runs fn(arg) on the given stack and never returns; the child's pid, or -errno.
extern "C" long clone_vm(long flags, void* stack_top, void (*fn)(void*), void* arg);
__asm__(
    ".text\n"
    ".global clone_vm\n"
    "clone_vm:\n"
    "  mov %rdx, %r8\n"  // fn and arg survive the system call in r8 and r9
    "  mov %rcx, %r9\n"
    "  mov $56, %eax\n"  // __NR_clone(flags, stack, parent_tid, child_tid, tls)
    "  xor %edx, %edx\n"
    "  xor %r10d, %r10d\n"
    "  syscall\n"
    "  test %rax, %rax\n"
    "  jnz 1f\n"
    "  xor %ebp, %ebp\n"
    "  mov %r9, %rdi\n"
    "  call *%r8\n"
    "  hlt\n"
    "1:\n"
    "  ret\n");

namespace {

[[noreturn]] void exit_now(int code) {
  for (;;) sys(__NR_exit_group, code);
}

void send_status(int fd, int32_t kind, int32_t a, int32_t b) {
  const StatusMsg msg{kind, a, b};
  while (sys(__NR_sendto, fd, arg(&msg), sizeof msg, kMsgNoSignal, 0, 0) == -EINTR) {
  }
}

// One message from `fd` with the descriptors it carries (close-on-exec); the byte count or -errno.
long receive(int fd, IoVec* iov, size_t iovlen, int* fds, int* nfds) {
  Control control{};
  MsgHdr msg{};
  msg.iov = iov;
  msg.iovlen = iovlen;
  msg.control = &control;
  msg.controllen = sizeof control;
  long n;
  while ((n = sys(__NR_recvmsg, fd, arg(&msg), kMsgCmsgCloexec)) == -EINTR) {
  }
  *nfds = 0;
  if (n >= 0 && msg.controllen >= sizeof(CmsgHdr) && control.head.level == kSolSocket &&
      control.head.type == kScmRights) {
    const long count = (static_cast<long>(control.head.len) - static_cast<long>(sizeof(CmsgHdr))) /
                       static_cast<long>(sizeof(int));
    for (long i = 0; i < count && i < kMaxFds; ++i) fds[(*nfds)++] = control.fds[i];
  }
  return n;
}

bool write_text(const char* path, const char* text, long len) {
  const long fd = sys(__NR_openat, kAtFdcwd, arg(path), kWriteOnly | kCloseOnExec);
  if (fd < 0) return false;
  const long n = sys(__NR_write, fd, arg(text), len);
  sys(__NR_close, fd);
  return n == len;
}

void* map_zeroed(size_t bytes) {
  const long p = sys(__NR_mmap, 0, static_cast<long>(bytes), kProtRw, kMapPrivateAnon, -1, 0);
  return p < 0 && p > -4096 ? nullptr : reinterpret_cast<void*>(p);
}

// ---- The stub: the job's first process, and its command once told ----

alignas(16) char g_stub_stack[64 * 1024];
int g_stub_sigfd = -1;
alignas(8) char g_first_text[kGoChunk];
char* g_parts[2048];  // the text's parts and the two null pointers, for all but huge commands

// A failed start, said on the start socket before the stub goes.
[[noreturn]] void fail_start(int32_t stage, long err) {
  send_status(kStartFd, kFailed, stage, static_cast<int32_t>(-err));
  exit_now(127);
}

[[noreturn]] void stub(const char* procs) {
  // The keeper's socket is not the stub's to hold, nor the command's.
  sys(__NR_close, kSocketFd);
  sys(__NR_close, g_stub_sigfd);
  const uint64_t none = 0;
  sys(__NR_rt_sigprocmask, kSigSetMask, arg(&none), 0, sizeof none);
  // The stub, and so the command and all it starts, goes into the job's cgroup; the keeper stays
  // outside, so that neither the cap nor the cgroup's kill touches it.
  if (procs[0] != '\0') {
    const long fd = sys(__NR_openat, kAtFdcwd, arg(procs), kWriteOnly | kCloseOnExec);
    const long n = fd < 0 ? fd : sys(__NR_write, fd, arg("0"), 1);
    if (fd >= 0) sys(__NR_close, fd);
    if (n != 1) {
      send_status(kStartFd, kFailed, kStageCgroup, static_cast<int32_t>(n < 0 ? -n : EIO));
      exit_now(0);
    }
  }
  send_status(kStartFd, kReady, static_cast<int32_t>(sys(__NR_getpid)), static_cast<int32_t>(sys(__NR_getppid)));

  GoMsg go{};
  IoVec first[2] = {{&go, sizeof go}, {g_first_text, sizeof g_first_text}};
  int fds[kMaxFds];
  int nfds = 0;
  const long n = receive(kStartFd, first, 2, fds, &nfds);
  if (n <= 0) exit_now(0);  // let go of before its command came
  if (n < static_cast<long>(sizeof go) || go.kind != kGo) fail_start(kStageSetup, -EINVAL);

  // The whole text, in the first message's room when it fits.
  char* text = g_first_text;
  size_t got = static_cast<size_t>(n) - sizeof go;
  if (go.length > sizeof g_first_text) {
    text = static_cast<char*>(map_zeroed(go.length));
    if (!text) fail_start(kStageSetup, -ENOMEM);
    for (size_t i = 0; i < got; ++i) text[i] = g_first_text[i];
  }
  while (got < go.length) {
    IoVec rest{text + got, go.length - got};
    int extra[kMaxFds];
    int nextra = 0;
    const long m = receive(kStartFd, &rest, 1, extra, &nextra);
    for (int i = 0; i < nextra; ++i) sys(__NR_close, extra[i]);
    if (m <= 0) fail_start(kStageSetup, m < 0 ? m : -EPIPE);
    got += static_cast<size_t>(m);
  }
  // The text, split into its parts.
  const size_t count = 2 + go.argc + go.envc;
  char** parts = count + 2 <= sizeof g_parts / sizeof g_parts[0]
                     ? g_parts
                     : static_cast<char**>(map_zeroed((count + 2) * sizeof(char*)));
  if (!parts) fail_start(kStageSetup, -ENOMEM);
  size_t found = 0;
  for (size_t i = 0, start = 0; i < go.length && found < count; ++i) {
    if (text[i] != '\0') continue;
    parts[found + (found >= 2 + go.argc ? 1 : 0)] = text + start;  // a null pointer ends argv
    ++found;
    start = i + 1;
  }
  if (found != count || go.argc == 0) fail_start(kStageSetup, -EINVAL);
  const char* workdir = parts[0];
  const char* path = parts[1];
  char** argv = parts + 2;
  char** envp = parts + 3 + go.argc;

  // The streams: those attached replace the stub's /dev/null.
  int next = 0;
  const int streams = nfds;
  if (go.terminal) {
    if (streams != 1) fail_start(kStageSetup, -EINVAL);
    for (int i = 0; i < 3; ++i) sys(__NR_dup2, fds[0], i);
    long r = sys(__NR_setsid);
    if (r >= 0) r = sys(__NR_ioctl, 0, kTiocSctty, 0);
    if (r < 0) fail_start(kStageSetup, r);
  } else {
    for (int i = 0; i < 3; ++i) {
      if (!(go.streams & (1 << i))) continue;
      if (next >= streams) fail_start(kStageSetup, -EINVAL);
      sys(__NR_dup2, fds[next++], i);
    }
  }
  if (workdir[0] != '\0') {
    const long r = sys(__NR_chdir, arg(workdir));
    if (r < 0) fail_start(kStageWorkdir, r);
  }
  const long r = sys(__NR_execve, arg(path), arg(argv), arg(envp));
  fail_start(kStageProgram, r);
}

extern "C" [[noreturn]] void stub_entry(void* procs) { stub(static_cast<const char*>(procs)); }

// ---- The keeper ----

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

// Every process of the job has been reaped: says so (the owner need not wait for anything else) and
// goes. The keeper's parent, the origin, reaps it.
[[noreturn]] void leave_empty() {
  send_status(kSocketFd, kLeaving, 0, 0);
  exit_now(0);
}

// Kills every descendant: SIGKILL to our children, whose own children then become ours, until there
// is no child left at all. Reports the command's status if it had not been reported.
[[noreturn]] void end_all(const char* kill_path, long command, bool reported) {
  if (kill_path[0] != '\0') write_text(kill_path, "1", 1);
  for (;;) {
    const bool any = kill_children();
    int status = 0;
    const long r = sys(__NR_wait4, -1, arg(&status), any ? 0 : WNOHANG, 0);
    if (r == command && !reported) {
      send_status(kSocketFd, kExited, status, 0);
      reported = true;
    }
    if (r == -ECHILD) leave_empty();
    if (r < 0 && r != -EINTR) exit_now(1);
  }
}

[[noreturn]] void keeper(int sock, int start, const char* procs, const char* kill_path) {
  // The job's sockets take the place of the origin's.
  sys(__NR_dup2, sock, kSocketFd);
  if (sock != kStartFd) sys(__NR_close, sock);
  if (start != kStartFd) {
    sys(__NR_dup2, start, kStartFd);
    sys(__NR_close, start);
  }
  sys(__NR_fcntl, kSocketFd, kSetFd, kFdCloexec);
  sys(__NR_fcntl, kStartFd, kSetFd, kFdCloexec);
  const KernelSigaction dfl{kSigDfl, 0, 0, 0};
  sys(__NR_rt_sigaction, kSigChld, arg(&dfl), 0, sizeof(uint64_t));
  sys(__NR_setsid);
  sys(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1);

  // The command's exits arrive on a signalfd; SIGCHLD stays blocked in the keeper.
  const uint64_t chld = 1ULL << (kSigChld - 1);
  sys(__NR_rt_sigprocmask, kSigBlock, arg(&chld), 0, sizeof chld);
  const long sigfd = sys(__NR_signalfd4, -1, arg(&chld), sizeof chld, kCloseOnExec);
  if (sigfd < 0) {
    send_status(kStartFd, kFailed, kStageSetup, static_cast<int32_t>(-sigfd));
    exit_now(0);
  }
  // The stub shares the keeper's memory until its exec (on a stack of its own), so that the exec has
  // no copy of ours to tear down, as with vfork; it has its own descriptors, folder and signals.
  g_stub_sigfd = static_cast<int>(sigfd);
  const long command = clone_vm(kCloneVm | kSigChld, g_stub_stack + sizeof g_stub_stack, &stub_entry, const_cast<char*>(procs));
  if (command < 0) {
    send_status(kStartFd, kFailed, kStageSetup, static_cast<int32_t>(-command));
    exit_now(0);
  }
  // The start socket is the stub's alone: its end at the exec tells the owner the command runs.
  sys(__NR_close, kStartFd);

  long r;
  bool reported = false;
  for (;;) {
    int status = 0;
    bool ended_now = false;
    int ended_status = 0;
    while ((r = sys(__NR_wait4, -1, arg(&status), WNOHANG, 0)) > 0) {
      if (r == command && !reported) {
        ended_now = true;
        ended_status = status;
        reported = true;
      }
    }
    // Once the command has ended and nothing it started is left, the job is over: no process can
    // join it any more. Its end and the keeper's leaving go in one message when they come together.
    if (ended_now) send_status(kSocketFd, kExited, ended_status, r == -ECHILD ? 1 : 0);
    if (r == -ECHILD && reported) {
      if (ended_now) exit_now(0);
      leave_empty();
    }
    PollFd fds[2] = {{kSocketFd, kPollIn, 0}, {static_cast<int>(sigfd), kPollIn, 0}};
    const long pr = sys(__NR_poll, arg(fds), 2, -1);
    if (pr == -EINTR) continue;
    if (pr < 0) break;
    if (fds[1].revents) {
      signalfd_siginfo info;
      sys(__NR_read, sigfd, arg(&info), sizeof info);
    }
    if (fds[0].revents) {
      char order[16];
      const long got = sys(__NR_recvfrom, kSocketFd, arg(order), sizeof order, 0, 0, 0);
      if (got == -EINTR || got == -EAGAIN) continue;
      break;  // told to end (a byte), or let go (the end of the socket)
    }
  }
  end_all(kill_path, command, reported);
}

// ---- The origin ----

alignas(8) char g_request[kMaxMakeBytes + 1];

[[noreturn]] void origin() {
  // Keepers are reaped without a word; each says what matters on its own socket.
  const KernelSigaction ignore{kSigIgn, kSaNoCldWait, 0, 0};
  sys(__NR_rt_sigaction, kSigChld, arg(&ignore), 0, sizeof(uint64_t));
  sys(__NR_prctl, PR_SET_NAME, arg("velmo-keeper"));  // started by a /proc/self/fd path, it would be named "5"
  sys(__NR_fcntl, kSocketFd, kSetFd, kFdCloexec);
  sys(__NR_close_range, kSocketFd + 1, ~0U, 0);
  for (;;) {
    IoVec iov{g_request, kMaxMakeBytes};
    int fds[kMaxFds];
    int nfds = 0;
    const long n = receive(kSocketFd, &iov, 1, fds, &nfds);
    if (n == 0 || (n < 0 && n != -EINTR)) exit_now(0);  // the owner is gone
    for (int i = 2; i < nfds; ++i) sys(__NR_close, fds[i]);
    if (nfds < 2) {
      if (nfds == 1) sys(__NR_close, fds[0]);
      continue;
    }
    const int sock = fds[0];
    const int start = fds[1];
    MakeMsg make{};
    for (size_t i = 0; i < sizeof make && i < static_cast<size_t>(n); ++i)
      reinterpret_cast<char*>(&make)[i] = g_request[i];
    g_request[n] = '\0';
    const char* procs = g_request + sizeof make;
    const char* kill_path = procs;
    while (kill_path < g_request + n && *kill_path != '\0') ++kill_path;
    if (kill_path < g_request + n) ++kill_path;
    if (n >= static_cast<long>(sizeof make) && make.kind == kMake) {
      const long pid = sys(__NR_clone, kSigChld, 0, 0, 0, 0);
      if (pid == 0) keeper(sock, start, procs, kill_path);
      if (pid < 0) send_status(start, kFailed, kStageSetup, static_cast<int32_t>(-pid));
    }
    sys(__NR_close, sock);
    sys(__NR_close, start);
  }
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

extern "C" [[noreturn]] void keeper_entry(long*) { origin(); }

__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  xor %rbp, %rbp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call keeper_entry\n"
    "  hlt\n");
