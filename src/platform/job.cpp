// Jobs: a keeper process per started command, and the cgroup that caps a job's tasks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <span>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "platform/keeper/keeper_protocol.h"

namespace velmo::platform {
extern const unsigned char kKeeperImage[];
extern const std::size_t kKeeperImageSize;
}  // namespace velmo::platform

extern char** environ;

namespace velmo::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The program's path: as given when it names a folder part, else the first executable on PATH.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.empty()) dir = ".";  // an empty PATH entry means the current folder
    std::string candidate;
    candidate.reserve(dir.size() + 1 + program.size());
    candidate.append(dir).append(1, '/').append(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return program;  // execve reports it missing
}

// ---- The cgroup of a job ----

struct CapPlace {
  enum class Kind { None, V1, V2 };
  Kind kind = Kind::None;
  std::string parent;  // where the job folders go
};

std::atomic<unsigned> g_task_limit{kDefaultJobTaskLimit};
std::atomic<unsigned> g_job_serial{0};
std::once_flag g_cap_once;
CapPlace g_cap;

bool write_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int e = errno;
  ::close(fd);
  errno = e;
  return n == static_cast<ssize_t>(text.size());
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Mount points of cgroup file systems from mountinfo: (mount point, super options, is v2).
struct CgroupMount {
  std::string point;
  std::string options;
  bool v2 = false;
};

std::vector<CgroupMount> cgroup_mounts() {
  std::vector<CgroupMount> mounts;
  std::istringstream in(read_small_file("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [optional...] - type source super-options
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    head >> id >> parent >> dev >> root >> point;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source, options;
    tail >> type >> source >> options;
    if (type == "cgroup2") mounts.push_back({point, options, true});
    else if (type == "cgroup") mounts.push_back({point, options, false});
  }
  return mounts;
}

bool has_option(const std::string& options, std::string_view name) {
  std::string_view rest = options;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (rest.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

bool writable_folder(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK) == 0;
}

// v2: our cgroup must offer `pids`; we move into a leaf of it so that the controller can be
// enabled for its children, and the jobs become the leaf's siblings.
std::optional<CapPlace> try_v2(const std::string& mount, const std::string& own) {
  const std::string dir = mount + (own == "/" ? "" : own);
  if (!writable_folder(dir)) return std::nullopt;
  const std::string controllers = read_small_file(dir + "/cgroup.controllers");
  std::istringstream words(controllers);
  std::string word;
  bool pids = false;
  while (words >> word) pids = pids || word == "pids";
  if (!pids) return std::nullopt;
  const std::string subtree = read_small_file(dir + "/cgroup.subtree_control");
  if (subtree.find("pids") == std::string::npos) {
    const std::string leaf = dir + "/velmo-app";
    if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
    if (!write_file(leaf + "/cgroup.procs", "0")) return std::nullopt;
    if (!write_file(dir + "/cgroup.subtree_control", "+pids")) return std::nullopt;
  }
  return CapPlace{CapPlace::Kind::V2, dir};
}

CapPlace find_cap_place() {
  const auto mounts = cgroup_mounts();
  std::istringstream in(read_small_file("/proc/self/cgroup"));
  std::string line, v2_path, v1_path;
  bool have_v1 = false;
  while (std::getline(in, line)) {
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) v2_path = path;
    else if (has_option(controllers, "pids")) {
      v1_path = path;
      have_v1 = true;
    }
  }
  if (!v2_path.empty()) {
    for (const auto& m : mounts)
      if (m.v2)
        if (auto place = try_v2(m.point, v2_path)) return *place;
  }
  if (have_v1) {
    for (const auto& m : mounts) {
      if (m.v2 || !has_option(m.options, "pids")) continue;
      const std::string dir = m.point + (v1_path == "/" ? "" : v1_path);
      if (writable_folder(dir)) return CapPlace{CapPlace::Kind::V1, dir};
    }
  }
  return {};
}

// Job folders of a process that died before it could remove them; empty once its keepers ended.
void remove_stale_job_cgroups(const std::string& parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("velmo-job-")) continue;
    const std::string rest = name.substr(10);
    const pid_t owner = static_cast<pid_t>(std::strtol(rest.c_str(), nullptr, 10));
    if (owner <= 0 || owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    ::rmdir(entry.path().c_str());
  }
}

const CapPlace& cap_place() {
  std::call_once(g_cap_once, [] {
    g_cap = find_cap_place();
    if (g_cap.kind != CapPlace::Kind::None) remove_stale_job_cgroups(g_cap.parent);
    if (g_cap.kind == CapPlace::Kind::None) std::fputs("[sandbox] 进程数上限没设上（没有可写的 cgroup）\n", stderr);
    // There is no Linux form of the clipboard and display-settings limits of a job.
    std::fputs("[sandbox] 桌面交互限制没设上（不影响隔离，仅少一层保护）\n", stderr);
  });
  return g_cap;
}

// A job's cgroup can be removed only a moment after its last task was reaped. Folders that are still
// busy wait in a list and are tried again whenever a job starts or ends, so no caller waits for them;
// what a process leaves at its end, the next one removes (remove_stale_job_cgroups).
std::mutex g_busy_mu;
std::vector<std::string> g_busy_cgroups;

void remove_job_cgroup(const std::string& dir) {
  std::lock_guard lk(g_busy_mu);
  std::erase_if(g_busy_cgroups, [](const std::string& d) { return ::rmdir(d.c_str()) == 0 || errno != EBUSY; });
  if (dir.empty()) return;
  if (::rmdir(dir.c_str()) != 0 && errno == EBUSY) g_busy_cgroups.push_back(dir);
}

// Emptied job cgroups wait here for the next job, so that starting and ending a job needs no mkdir
// and no rmdir. Each remembers the cap written into it (none in a new folder); the cap of the moment
// is written when a job takes one.
struct PooledCgroup {
  std::string dir;
  std::optional<unsigned> limit;
};
constexpr size_t kCgroupPoolSize = 16;
std::mutex g_pool_mu;
std::vector<PooledCgroup> g_cgroup_pool;

// A cgroup folder for a job, or an empty folder name without a usable place.
std::expected<PooledCgroup, std::string> take_job_cgroup() {
  const CapPlace& place = cap_place();
  if (place.kind == CapPlace::Kind::None) return PooledCgroup{};
  PooledCgroup cg;
  {
    std::lock_guard lk(g_pool_mu);
    if (!g_cgroup_pool.empty()) {
      cg = std::move(g_cgroup_pool.back());
      g_cgroup_pool.pop_back();
    }
  }
  if (cg.dir.empty()) {
    remove_job_cgroup({});  // folders of ended jobs that were still busy
    cg.dir = fmt::format("{}/velmo-job-{}-{}", place.parent, ::getpid(), g_job_serial.fetch_add(1) + 1);
    if (::mkdir(cg.dir.c_str(), 0755) != 0) return std::unexpected(last_os_error_with_context("创建 Job Object"));
  }
  return cg;
}

// Gives the folder of an ended job back. `empty`: every task of the job is known to be reaped, so
// the folder can serve the next job; otherwise it is removed (later, while it is still busy).
void return_job_cgroup(PooledCgroup cg, bool empty) {
  if (cg.dir.empty()) return;
  if (empty) {
    std::lock_guard lk(g_pool_mu);
    if (g_cgroup_pool.size() < kCgroupPoolSize) {
      g_cgroup_pool.push_back(std::move(cg));
      return;
    }
  }
  remove_job_cgroup(cg.dir);
}

// ---- The origin and the keepers waiting for a job ----

using keeper::GoMsg;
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

// Sends one message with up to four descriptors attached; the bytes sent, or -1 with errno.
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
  PooledCgroup cgroup;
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
  std::lock_guard pool(g_pool_mu);
  g_cgroup_pool.clear();
  std::lock_guard busy(g_busy_mu);
  g_busy_cgroups.clear();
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
  const bool v2 = cap_place().kind == CapPlace::Kind::V2;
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

// The keeper's stub is in its cgroup, waiting: its pid and the keeper's.
struct ReadyKeeper {
  int fd = -1;
  int start = -1;
  PooledCgroup cgroup;
  pid_t stub = -1;
  pid_t keeper = -1;
};

// Lets go of a keeper that has no command: its stub and it go. `clean`: its cgroup holds no task.
template <class K>
void discard_keeper(K& k, bool clean) {
  close_fd(k.fd);
  close_fd(k.start);
  return_job_cgroup(std::exchange(k.cgroup, {}), clean);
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
    discard_keeper(spare, false);
    if (!failed) return std::unexpected(errno_text(n < 0 ? errno : ECHILD));
    errno = msg.b;
    if (msg.a == keeper::kStageCgroup) return std::unexpected(last_os_error_with_context("把进程收进 Job"));
    return std::unexpected(errno_text(msg.b));
  }
  const unsigned limit = g_task_limit.load();
  if (!spare.cgroup.dir.empty() && spare.cgroup.limit != std::optional(limit)) {
    if (!write_file(spare.cgroup.dir + "/pids.max", fmt::format("{}", limit))) {
      auto error = last_os_error_with_context("设置进程数上限");
      discard_keeper(spare, false);
      return std::unexpected(std::move(error));
    }
    spare.cgroup.limit = limit;
  }
  return ReadyKeeper{spare.fd, spare.start, std::move(spare.cgroup), msg.a, msg.b};
}

// A keeper for a job: the one asked for ahead of time, or a new one when there is none.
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

// Asks for the next job's keeper while this one starts.
void ask_for_spares() {
  std::lock_guard lk(g_origin_mu);
  forget_the_parents();
  while (g_spares.size() < kSpares) g_spares.push_back(make_spare());
}

int wait_status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);  // the shell's convention for a death by signal
  return 128;
}

std::string start_error(int32_t stage, int err, const std::string& workdir, const std::string& program) {
  const std::string what =
      stage == keeper::kStageWorkdir ? workdir : stage == keeper::kStageProgram ? program : std::string();
  return what.empty() ? errno_text(err) : fmt::format("{}：{}", what, errno_text(err));
}

// The text a stub receives: folder, program path, argv, then the inherited environment with the
// command's pairs applied in order (a later pair of the same name wins). Each part ends with a zero
// byte; a part with a zero byte of its own is cut there, as a C string would be.
struct CommandText {
  std::string bytes;
  uint32_t argc = 0;
  uint32_t envc = 0;
};

CommandText command_text(const ChildCommand& command, const std::string& workdir) {
  CommandText t;
  const auto add = [&](std::string_view part) {
    t.bytes.append(part.substr(0, part.find('\0')));
    t.bytes.push_back('\0');
  };
  add(workdir);
  add(resolve_program(command.program));
  add(command.program);
  for (const auto& a : command.args) add(a);
  t.argc = static_cast<uint32_t>(command.args.size() + 1);
  const auto names = [](std::string_view entry, const std::string& name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (std::any_of(command.env.begin(), command.env.end(), [&](const auto& p) { return names(entry, p.first); }))
      continue;
    add(entry);
    ++t.envc;
  }
  for (auto it = command.env.begin(); it != command.env.end(); ++it) {
    if (std::any_of(std::next(it), command.env.end(), [&](const auto& p) { return p.first == it->first; })) continue;
    add(it->first + "=" + it->second);
    ++t.envc;
  }
  return t;
}

}  // namespace

unsigned job_task_limit() { return g_task_limit.load(); }
void set_job_task_limit(unsigned limit) { g_task_limit.store(limit); }
bool job_cap_available() { return cap_place().kind != CapPlace::Kind::None; }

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

// Reads what the keeper has reported. Blocking: until the keeper has closed its end. The socket
// stays open after that (it is the exit descriptor callers may poll) until the job is closed.
void JobChild::read_status(bool block_until_end) {
  while (keeper_fd_ >= 0 && !keeper_gone_) {
    if (!block_until_end) {
      pollfd p{keeper_fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
    }
    StatusMsg msg{};
    const ssize_t n = ::recv(keeper_fd_, &msg, sizeof msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(sizeof msg)) {
      if (msg.kind == keeper::kExited && !exit_) exit_ = wait_status_code(msg.a);
      if (msg.kind == keeper::kLeaving || (msg.kind == keeper::kExited && msg.b == 1)) keeper_leaving_ = true;
      continue;
    }
    // The keeper is gone: without a reported status the command counts as killed.
    if (!exit_) exit_ = 128 + SIGKILL;
    keeper_gone_ = true;
  }
}

std::optional<int> JobChild::peek_exit() {
  if (!exit_) read_status(false);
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
  // A keeper that is already gone (its job over) makes this fail with EPIPE, never a signal.
  while (::send(keeper_fd_, "k", 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void JobChild::close_job() {
  close_stdin();
  close_stdout();
  close_stderr();
  close_terminal();
  if (keeper_fd_ < 0) return;
  // The end of our side tells the keeper to end every process of the job and then itself; it
  // closes its side when done. A keeper that said it is leaving needs neither.
  read_status(false);
  if (!keeper_leaving_) ::shutdown(keeper_fd_, SHUT_WR);
  constexpr auto kCloseLimit = std::chrono::seconds(2);
  const auto until = std::chrono::steady_clock::now() + kCloseLimit;
  while (!keeper_gone_ && !keeper_leaving_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{keeper_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) > 0) read_status(false);
  }
  // A keeper stuck on a process that does not die. Its socket is still open, so it has not exited
  // and its pid is still its own.
  if (!keeper_gone_ && !keeper_leaving_ && keeper_ > 0) ::kill(keeper_, SIGKILL);
  close_fd(keeper_fd_);
  const bool clean = keeper_leaving_;
  keeper_ = -1;
  pid_ = -1;
  keeper_gone_ = false;
  keeper_leaving_ = false;
  return_job_cgroup(PooledCgroup{std::exchange(cgroup_, std::string()), cgroup_limit_}, clean);
}

// ---- Start ----

namespace {

// Gives the ready keeper its command. A failure to reach its stub (gone before its command came) is
// `retry`: another keeper may do.
struct GoFailure {
  std::string error;
  bool retry = false;
};

// A started command: what its JobChild holds.
struct Started {
  pid_t keeper = -1;
  pid_t pid = -1;
  int fds[5] = {-1, -1, -1, -1, -1};  // in, out, err, terminal, keeper socket
  PooledCgroup cgroup;
};

std::expected<Started, GoFailure> start_on(ReadyKeeper ready, const ChildCommand& command) {
  std::string workdir = command.workdir.native();
  if (workdir.empty()) {
    // This process's folder of the moment (the origin's may be an older one).
    char here[4096];
    if (::getcwd(here, sizeof here)) workdir = here;
  }
  const CommandText text = command_text(command, workdir);

  // Our ends and the command's ends of each stream.
  int ours[3] = {-1, -1, -1};
  int theirs[3] = {-1, -1, -1};
  int pty_master = -1;
  const auto undo = [&](std::string error, bool retry = false) {
    for (int i = 0; i < 3; ++i) {
      close_fd(ours[i]);
      close_fd(theirs[i]);
    }
    close_fd(pty_master);
    discard_keeper(ready, false);
    return std::unexpected(GoFailure{std::move(error), retry});
  };

  GoMsg go{keeper::kGo, 0, 0, text.argc, text.envc, static_cast<uint32_t>(text.bytes.size())};
  std::vector<int> attached;
  if (command.terminal) {
    pty_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (pty_master < 0 || ::grantpt(pty_master) != 0 || ::unlockpt(pty_master) != 0 ||
        ::ptsname_r(pty_master, name, sizeof name) != 0)
      return undo(std::string(kTerminalFailureText) + errno_text(errno));
    winsize ws{};
    ws.ws_row = command.terminal->rows;
    ws.ws_col = command.terminal->cols;
    ::ioctl(pty_master, TIOCSWINSZ, &ws);
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return undo(std::string(kTerminalFailureText) + errno_text(errno));
    // Line editing works on characters: an erase in canonical mode takes a whole UTF-8 character.
    // Set before the program starts, so it cannot race the program's own terminal settings.
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
      t.c_iflag |= IUTF8;
      ::tcsetattr(slave, TCSANOW, &t);
    }
    theirs[0] = slave;  // all three streams
    go.terminal = 1;
    attached.push_back(slave);
  } else {
    const StreamMode modes[3] = {command.in, command.out, command.err};
    for (int i = 0; i < 3; ++i) {
      if (modes[i] == StreamMode::Null) continue;  // the stub's own stream is /dev/null
      go.streams |= 1 << i;
      if (modes[i] == StreamMode::Inherit) {
        attached.push_back(i);  // ours as it is now
        continue;
      }
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return undo(errno_text(errno));
      ours[i] = i == 0 ? p[1] : p[0];
      theirs[i] = i == 0 ? p[0] : p[1];
      attached.push_back(theirs[i]);
    }
  }
  // The command in one message when it fits, else the rest in further ones.
  const size_t first = std::min<size_t>(text.bytes.size(), keeper::kGoChunk);
  const iovec parts[2] = {{&go, sizeof go}, {const_cast<char*>(text.bytes.data()), first}};
  // A stub that is gone before its command came (killed from outside): another keeper may do.
  const auto lost = [] { return errno == EPIPE || errno == ECONNRESET; };
  if (send_with_fds(ready.start, parts, attached) < 0) return undo(errno_text(errno), lost());
  for (size_t at = first; at < text.bytes.size(); at += keeper::kGoChunk) {
    const size_t len = std::min<size_t>(text.bytes.size() - at, keeper::kGoChunk);
    ssize_t n;
    while ((n = ::send(ready.start, text.bytes.data() + at, len, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (n < 0) return undo(errno_text(errno), lost());
  }
  for (int i = 0; i < 3; ++i) close_fd(theirs[i]);

  // The stub's exec closes its end of the start socket; a failed start says why first.
  StatusMsg what{};
  ssize_t n;
  while ((n = ::recv(ready.start, &what, sizeof what, 0)) < 0 && errno == EINTR) {
  }
  close_fd(ready.start);

  // The next job's keeper gets ready while this command runs.
  ask_for_spares();
  if (n == static_cast<ssize_t>(sizeof what) && what.kind == keeper::kFailed) {
    // The stub has gone; its keeper leaves once it has reaped it, and then its cgroup is empty.
    ::shutdown(ready.fd, SHUT_WR);
    bool leaving = false;
    pollfd p{ready.fd, POLLIN, 0};
    while (!leaving && ::poll(&p, 1, 2000) > 0) {
      StatusMsg msg{};
      if (::recv(ready.fd, &msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg)) break;
      leaving = msg.kind == keeper::kLeaving || (msg.kind == keeper::kExited && msg.b == 1);
    }
    for (int i = 0; i < 3; ++i) close_fd(ours[i]);
    close_fd(pty_master);
    close_fd(ready.fd);
    return_job_cgroup(std::move(ready.cgroup), leaving);
    return std::unexpected(GoFailure{start_error(what.a, what.b, workdir, command.program)});
  }

  return Started{ready.keeper, ready.stub, {ours[0], ours[1], ours[2], pty_master, ready.fd}, std::move(ready.cgroup)};
}

}  // namespace

std::expected<JobChild, std::string> spawn_in_job(const ChildCommand& command) {
  for (int attempt = 0;; ++attempt) {
    auto ready = take_keeper();
    if (!ready) return std::unexpected(ready.error());
    auto started = start_on(std::move(*ready), command);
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
