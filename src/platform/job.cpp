// Jobs: a keeper process per started command, and the cgroup that caps a job's tasks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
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

// The job's cgroup folder with its cap, or "" without a usable place.
std::expected<std::string, std::string> make_job_cgroup() {
  const CapPlace& place = cap_place();
  if (place.kind == CapPlace::Kind::None) return std::string();
  remove_job_cgroup({});  // folders of ended jobs that were still busy
  const std::string dir =
      fmt::format("{}/velmo-job-{}-{}", place.parent, ::getpid(), g_job_serial.fetch_add(1) + 1);
  if (::mkdir(dir.c_str(), 0755) != 0) return std::unexpected(last_os_error_with_context("创建 Job Object"));
  if (!write_file(dir + "/pids.max", fmt::format("{}", g_task_limit.load()))) {
    auto error = last_os_error_with_context("设置进程数上限");
    ::rmdir(dir.c_str());
    return std::unexpected(std::move(error));
  }
  return dir;
}

// ---- Keeper ----

// Messages on the status pipe, each written whole in one call.
struct StatusMsg {
  int32_t kind;  // kStarted, kFailed, kExited
  int32_t a;     // started: the command's pid; failed: the stage; exited: the wait status
  int32_t b;     // failed: errno
};
constexpr int32_t kStarted = 1;
constexpr int32_t kFailed = 2;
constexpr int32_t kExited = 3;

// Stages of a failed start.
constexpr int32_t kStageWorkdir = 0;
constexpr int32_t kStageProgram = 1;
constexpr int32_t kStageSetup = 2;
constexpr int32_t kStageCgroup = 3;

// Fixed descriptors inside the keeper.
constexpr int kControlFd = 3;
constexpr int kStatusFd = 4;

void send(int32_t kind, int32_t a, int32_t b) {
  const StatusMsg msg{kind, a, b};
  ssize_t n;
  do {
    n = ::write(kStatusFd, &msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
}

void on_sigchld(int) {}

struct KeeperPlan {
  int stream_src[3];  // descriptor to put on 0, 1, 2 (-1: leave the inherited one)
  int control_fd;
  int status_fd;
  bool terminal;
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* workdir;        // "" for none
  const char* cgroup_procs;   // "" for none
  const char* cgroup_kill;    // "" for none (v1 has no kill file)
};

// Kills every descendant: SIGKILL to our children, whose own children then become ours, until there
// is no child left at all. Reports the command's status if it had not been reported.
void end_all(pid_t command, bool& reported, const KeeperPlan& plan) {
  if (plan.cgroup_kill[0] != '\0') {
    const int fd = ::open(plan.cgroup_kill, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t w = ::write(fd, "1", 1);
      ::close(fd);
    }
  }
  char buf[4096];
  while (true) {
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    size_t len = 0;
    if (fd >= 0) {
      ssize_t n;
      while (len < sizeof buf - 1 && (n = ::read(fd, buf + len, sizeof buf - 1 - len)) > 0) len += static_cast<size_t>(n);
      ::close(fd);
    }
    bool any = false;
    long pid = 0;
    bool in_number = false;
    for (size_t i = 0; i <= len; ++i) {
      const char c = i < len ? buf[i] : ' ';
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        any = true;
        pid = 0;
        in_number = false;
      }
    }
    int status = 0;
    const pid_t r = ::waitpid(-1, &status, any ? 0 : WNOHANG);
    if (r == command && !reported) {
      send(kExited, status, 0);
      reported = true;
    }
    if (r < 0 && errno == ECHILD) return;
    if (r < 0 && errno != EINTR) return;
  }
}

[[noreturn]] void keeper_main(const KeeperPlan& plan) {
  ::setsid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Signals: the keeper must survive a closed status pipe; SIGCHLD wakes its wait.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_sigchld;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGCHLD, &sa, nullptr);
  sigset_t chld, waiting;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &chld, nullptr);
  sigemptyset(&waiting);

  // Descriptors: first everything out of the low numbers, then into place.
  int high[5];
  const int sources[5] = {plan.stream_src[0], plan.stream_src[1], plan.stream_src[2], plan.control_fd, plan.status_fd};
  for (int i = 0; i < 5; ++i) high[i] = sources[i] < 0 ? -1 : ::fcntl(sources[i], F_DUPFD_CLOEXEC, 20);
  for (int i = 0; i < 3; ++i)
    if (high[i] >= 0) ::dup2(high[i], i);
  if (high[3] < 0 || high[4] < 0) ::_exit(1);
  ::dup3(high[3], kControlFd, O_CLOEXEC);
  ::dup3(high[4], kStatusFd, O_CLOEXEC);
  ::close_range(kStatusFd + 1, ~0U, 0);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    send(kFailed, kStageSetup, errno);
    ::_exit(1);
  }
  const pid_t command = ::fork();
  if (command < 0) {
    send(kFailed, kStageSetup, errno);
    ::_exit(1);
  }
  if (command == 0) {
    const auto fail = [&](int32_t stage) {
      const int32_t what[2] = {stage, errno};
      [[maybe_unused]] ssize_t w = ::write(report[1], what, sizeof what);
      ::_exit(127);
    };
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The command and all it starts go into the job's cgroup; the keeper stays outside, so that
    // neither the cap nor the cgroup's kill touches it.
    if (plan.cgroup_procs[0] != '\0') {
      const int fd = ::open(plan.cgroup_procs, O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0", 1) != 1) fail(kStageCgroup);
      ::close(fd);
    }
    if (plan.terminal) {
      if (::setsid() < 0 || ::ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) fail(kStageSetup);
    }
    if (plan.workdir[0] != '\0' && ::chdir(plan.workdir) != 0) fail(kStageWorkdir);
    ::execve(plan.program, plan.argv, plan.envp);
    fail(kStageProgram);
  }
  ::close(report[1]);
  // The keeper lets go of the command's streams, so that their other ends see the command's end.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int i = 0; i < 3; ++i)
    if (null_fd >= 0 && high[i] >= 0) ::dup2(null_fd, i);
  int32_t what[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], what, sizeof what);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  bool reported = false;
  if (n == static_cast<ssize_t>(sizeof what)) {
    int status = 0;
    while (::waitpid(command, &status, 0) < 0 && errno == EINTR) {
    }
    send(kFailed, what[0], what[1]);
    ::_exit(0);
  }
  send(kStarted, command, 0);

  while (true) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (r == command && !reported) {
        send(kExited, status, 0);
        reported = true;
      }
    }
    pollfd p{kControlFd, POLLIN, 0};
    const int pr = ::ppoll(&p, 1, nullptr, &waiting);
    if (pr > 0) {
      char byte[16];
      const ssize_t got = ::read(kControlFd, byte, sizeof byte);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // told to end (a byte), or let go (the end of the pipe)
    } else if (pr < 0 && errno != EINTR) {
      break;
    }
  }
  end_all(command, reported, plan);
  ::_exit(0);
}

int wait_status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);  // the shell's convention for a death by signal
  return 128;
}

std::string start_error(int32_t stage, int err, const std::string& workdir, const std::string& program) {
  errno = err;
  if (stage == kStageCgroup) return last_os_error_with_context("把进程收进 Job");
  const std::string what = stage == kStageWorkdir ? workdir : stage == kStageProgram ? program : std::string();
  return what.empty() ? errno_text(err) : fmt::format("{}：{}", what, errno_text(err));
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
    control_fd_ = std::exchange(other.control_fd_, -1);
    status_fd_ = std::exchange(other.status_fd_, -1);
    exit_ = std::exchange(other.exit_, std::nullopt);
    cgroup_ = std::exchange(other.cgroup_, std::string());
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

// Reads what the keeper has reported. Blocking: until the keeper has closed its end.
void JobChild::read_status(bool block_until_end) {
  while (status_fd_ >= 0) {
    if (!block_until_end) {
      pollfd p{status_fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
    }
    StatusMsg msg{};
    const ssize_t n = ::read(status_fd_, &msg, sizeof msg);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(sizeof msg)) {
      if (msg.kind == kExited && !exit_) exit_ = wait_status_code(msg.a);
      continue;
    }
    // The keeper is gone: without a reported status the command counts as killed.
    if (!exit_) exit_ = 128 + SIGKILL;
    close_fd(status_fd_);
  }
}

std::optional<int> JobChild::peek_exit() {
  if (!exit_) read_status(false);
  return exit_;
}

std::optional<int> JobChild::wait_exit(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!peek_exit() && status_fd_ >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{status_fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return exit_;
}

void JobChild::terminate_job() {
  if (control_fd_ < 0) return;
  ssize_t n;
  do {
    n = ::write(control_fd_, "k", 1);
  } while (n < 0 && errno == EINTR);
}

void JobChild::close_job() {
  close_stdin();
  close_stdout();
  close_stderr();
  close_terminal();
  if (keeper_ <= 0) return;
  close_fd(control_fd_);  // the keeper ends every process of the job and then itself
  constexpr auto kCloseLimit = std::chrono::seconds(2);
  const auto until = std::chrono::steady_clock::now() + kCloseLimit;
  while (status_fd_ >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{status_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) > 0) read_status(false);
  }
  close_fd(status_fd_);
  int status = 0;
  if (::waitpid(keeper_, &status, WNOHANG) == 0) {
    ::kill(keeper_, SIGKILL);  // a keeper stuck on a process that does not die
    while (::waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  keeper_ = -1;
  pid_ = -1;
  remove_job_cgroup(cgroup_);
  cgroup_.clear();
}

// ---- Start ----

std::expected<JobChild, std::string> spawn_in_job(const ChildCommand& command) {
  // Everything the keeper and the command need is built before the fork: after it they only make
  // system calls.
  const std::string program = resolve_program(command.program);
  std::vector<std::string> arg_texts;
  arg_texts.push_back(command.program);
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = merged_environment(command.env);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string workdir = command.workdir.native();

  auto cgroup = make_job_cgroup();
  if (!cgroup) return std::unexpected(cgroup.error());
  const std::string cgroup_procs = cgroup->empty() ? std::string() : *cgroup + "/cgroup.procs";
  const std::string cgroup_kill =
      cgroup->empty() || cap_place().kind != CapPlace::Kind::V2 ? std::string() : *cgroup + "/cgroup.kill";

  // Our ends and the command's ends of each stream.
  int ours[3] = {-1, -1, -1};
  int theirs[3] = {-1, -1, -1};
  int control[2] = {-1, -1}, status[2] = {-1, -1};
  int pty_master = -1;
  const auto undo = [&](std::string error) {
    for (int i = 0; i < 3; ++i) {
      close_fd(ours[i]);
      close_fd(theirs[i]);
    }
    for (int* p : {control, status}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    close_fd(pty_master);
    remove_job_cgroup(*cgroup);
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
    theirs[0] = slave;
    theirs[1] = ::fcntl(slave, F_DUPFD_CLOEXEC, 0);
    theirs[2] = ::fcntl(slave, F_DUPFD_CLOEXEC, 0);
    if (theirs[1] < 0 || theirs[2] < 0) return undo(errno_text(errno));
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
  if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) return undo(errno_text(errno));

  const KeeperPlan plan{{theirs[0], theirs[1], theirs[2]},
                        control[0],
                        status[1],
                        command.terminal.has_value(),
                        program.c_str(),
                        argv.data(),
                        envp.data(),
                        workdir.c_str(),
                        cgroup_procs.c_str(),
                        cgroup_kill.c_str()};
  const pid_t keeper = ::fork();
  if (keeper < 0) return undo(errno_text(errno));
  if (keeper == 0) keeper_main(plan);

  for (int i = 0; i < 3; ++i) close_fd(theirs[i]);
  close_fd(control[0]);
  close_fd(status[1]);

  StatusMsg msg{};
  ssize_t n;
  do {
    n = ::read(status[0], &msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof msg) || msg.kind != kStarted) {
    int keeper_status = 0;
    while (::waitpid(keeper, &keeper_status, 0) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof msg) && msg.kind == kFailed)
      return undo(start_error(msg.a, msg.b, workdir, command.program));
    return undo(errno_text(ECHILD));
  }

  JobChild child;
  child.keeper_ = keeper;
  child.pid_ = msg.a;
  child.in_fd_ = std::exchange(ours[0], -1);
  child.out_fd_ = std::exchange(ours[1], -1);
  child.err_fd_ = std::exchange(ours[2], -1);
  child.pty_fd_ = std::exchange(pty_master, -1);
  child.control_fd_ = std::exchange(control[1], -1);
  child.status_fd_ = std::exchange(status[0], -1);
  child.cgroup_ = *cgroup;
  return child;
}

}  // namespace velmo::platform
