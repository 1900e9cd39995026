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
#include <sstream>
#include <thread>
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

// The inherited environment with the pairs applied in order.
std::vector<std::string> merged_environment(const EnvPairs& pairs) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : pairs) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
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
// and no rmdir. Each remembers the cap written into it.
struct PooledCgroup {
  std::string dir;
  unsigned limit = 0;
};
constexpr size_t kCgroupPoolSize = 16;
std::mutex g_pool_mu;
std::vector<PooledCgroup> g_cgroup_pool;

// The job's cgroup folder with its cap, or an empty folder name without a usable place.
std::expected<PooledCgroup, std::string> take_job_cgroup() {
  const CapPlace& place = cap_place();
  if (place.kind == CapPlace::Kind::None) return PooledCgroup{};
  const unsigned limit = g_task_limit.load();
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
  } else if (cg.limit == limit) {
    return cg;
  }
  if (!write_file(cg.dir + "/pids.max", fmt::format("{}", limit))) {
    auto error = last_os_error_with_context("设置进程数上限");
    remove_job_cgroup(cg.dir);
    return std::unexpected(std::move(error));
  }
  cg.limit = limit;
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

// ---- Keeper ----

using keeper::StatusMsg;

// A descriptor moved above the standard streams and the keeper's socket, so that putting the
// keeper's descriptors into place never overwrites one still to be placed.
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
    // Above the numbers a keeper's start puts its own descriptors on, or its path would name those.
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

int wait_status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);  // the shell's convention for a death by signal
  return 128;
}

std::string start_error(int32_t stage, int err, const std::string& workdir, const std::string& program) {
  errno = err;
  if (stage == keeper::kStageCgroup) return last_os_error_with_context("把进程收进 Job");
  const std::string what =
      stage == keeper::kStageWorkdir ? workdir : stage == keeper::kStageProgram ? program : std::string();
  return what.empty() ? errno_text(err) : fmt::format("{}：{}", what, errno_text(err));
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
    cgroup_limit_ = std::exchange(other.cgroup_limit_, 0u);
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
      if (msg.kind == keeper::kLeaving) keeper_leaving_ = true;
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
  if (keeper_ <= 0) return;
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
  close_fd(keeper_fd_);
  int status = 0;
  pid_t r;
  if (keeper_gone_ || keeper_leaving_) {
    // It is on its way out: the wait is for the last moment of its exit.
    while ((r = ::waitpid(keeper_, &status, 0)) < 0 && errno == EINTR) {
    }
  } else {
    ::kill(keeper_, SIGKILL);  // a keeper stuck on a process that does not die
    while ((r = ::waitpid(keeper_, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  const bool clean = r == keeper_ && WIFEXITED(status) && WEXITSTATUS(status) == keeper::kClean;
  keeper_ = -1;
  pid_ = -1;
  keeper_gone_ = false;
  keeper_leaving_ = false;
  return_job_cgroup(PooledCgroup{std::exchange(cgroup_, std::string()), cgroup_limit_}, clean);
}

// ---- Start ----

std::expected<JobChild, std::string> spawn_in_job(const ChildCommand& command) {
  const KeeperProgram& keeper_prog = keeper_program();
  if (keeper_prog.path.empty()) return std::unexpected(fmt::format("job keeper: {}", keeper_prog.error));

  // The keeper's command line (see keeper_protocol.h) and the command's environment.
  auto cgroup = take_job_cgroup();
  if (!cgroup) return std::unexpected(cgroup.error());
  const bool v2 = cap_place().kind == CapPlace::Kind::V2;
  const std::string workdir = command.workdir.native();
  std::vector<std::string> arg_texts;
  arg_texts.reserve(command.args.size() + keeper::kFirstCommandArg + 1);
  arg_texts.emplace_back("velmo-keeper");
  arg_texts.emplace_back(command.terminal ? "t" : "-");
  arg_texts.push_back(workdir);
  arg_texts.push_back(cgroup->dir.empty() ? std::string() : cgroup->dir + "/cgroup.procs");
  arg_texts.push_back(cgroup->dir.empty() || !v2 ? std::string() : cgroup->dir + "/cgroup.kill");
  arg_texts.push_back(resolve_program(command.program));
  arg_texts.push_back(command.program);
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  argv.reserve(arg_texts.size() + 1);
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = merged_environment(command.env);
  std::vector<char*> envp;
  envp.reserve(env_texts.size() + 1);
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Our ends and the command's ends of each stream.
  int ours[3] = {-1, -1, -1};
  int theirs[3] = {-1, -1, -1};
  int sock[2] = {-1, -1};
  int pty_master = -1;
  // `empty`: the cgroup holds no task of this job.
  const auto undo = [&](std::string error, bool empty = true) {
    for (int i = 0; i < 3; ++i) {
      close_fd(ours[i]);
      close_fd(theirs[i]);
    }
    close_fd(sock[0]);
    close_fd(sock[1]);
    close_fd(pty_master);
    return_job_cgroup(std::move(*cgroup), empty);
    return std::unexpected(std::move(error));
  };

  if (command.terminal) {
    pty_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (pty_master < 0 || ::grantpt(pty_master) != 0 || ::unlockpt(pty_master) != 0 ||
        ::ptsname_r(pty_master, name, sizeof name) != 0)
      return undo(errno_text(errno));
    winsize ws{};
    ws.ws_row = command.terminal->rows;
    ws.ws_col = command.terminal->cols;
    ::ioctl(pty_master, TIOCSWINSZ, &ws);
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return undo(errno_text(errno));
    // Line editing works on characters: an erase in canonical mode takes a whole UTF-8 character.
    // Set before the program starts, so it cannot race the program's own terminal settings.
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
      t.c_iflag |= IUTF8;
      ::tcsetattr(slave, TCSANOW, &t);
    }
    theirs[0] = slave;  // all three streams
  } else {
    const StreamMode modes[3] = {command.in, command.out, command.err};
    for (int i = 0; i < 3; ++i) {
      if (modes[i] == StreamMode::Inherit) continue;
      if (modes[i] == StreamMode::Null) {
        theirs[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (theirs[i] < 0) return undo(errno_text(errno));
        continue;
      }
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return undo(errno_text(errno));
      ours[i] = i == 0 ? p[1] : p[0];
      theirs[i] = i == 0 ? p[0] : p[1];
    }
  }
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock) != 0) return undo(errno_text(errno));
  for (int* fd : {&sock[1], &theirs[0], &theirs[1], &theirs[2]})
    if (!lift_fd(*fd)) return undo(errno_text(errno));

  // The keeper gets the streams on 0 to 2 and its socket on 3 (ours are all close-on-exec, and it
  // closes whatever else came along); every signal at its default and none blocked.
  SpawnSetup setup;
  for (int i = 0; i < 3; ++i) {
    const int fd = command.terminal ? theirs[0] : theirs[i];
    if (fd >= 0) ::posix_spawn_file_actions_adddup2(&setup.actions, fd, i);
  }
  ::posix_spawn_file_actions_adddup2(&setup.actions, sock[1], keeper::kSocketFd);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t keeper_pid = -1;
  const int spawned =
      ::posix_spawn(&keeper_pid, keeper_prog.path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (spawned != 0) return undo(fmt::format("job keeper: {}", errno_text(spawned)));

  for (int i = 0; i < 3; ++i) close_fd(theirs[i]);
  close_fd(sock[1]);

  StatusMsg msg{};
  ssize_t n;
  while ((n = ::recv(sock[0], &msg, sizeof msg, 0)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof msg) || msg.kind != keeper::kStarted) {
    int keeper_status = 0;
    while (::waitpid(keeper_pid, &keeper_status, 0) < 0 && errno == EINTR) {
    }
    const bool clean = WIFEXITED(keeper_status) && WEXITSTATUS(keeper_status) == keeper::kClean;
    if (n == static_cast<ssize_t>(sizeof msg) && msg.kind == keeper::kFailed)
      return undo(start_error(msg.a, msg.b, workdir, command.program), clean);
    return undo(errno_text(ECHILD), clean);
  }

  JobChild child;
  child.keeper_ = keeper_pid;
  child.pid_ = msg.a;
  child.in_fd_ = std::exchange(ours[0], -1);
  child.out_fd_ = std::exchange(ours[1], -1);
  child.err_fd_ = std::exchange(ours[2], -1);
  child.pty_fd_ = std::exchange(pty_master, -1);
  child.keeper_fd_ = std::exchange(sock[0], -1);
  child.cgroup_ = std::move(cgroup->dir);
  child.cgroup_limit_ = cgroup->limit;
  return child;
}

}  // namespace velmo::platform
