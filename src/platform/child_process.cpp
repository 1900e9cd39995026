#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/dirs.h"

extern char** environ;

namespace velmo::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> real_getenv(const char* name) { return env_var(name); }

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows links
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

// What a child that failed before running its program writes into the report pipe.
struct SpawnFailure {
  int stage;  // 0: working folder, 1: program, 2: set-up
  int err;
};

int wait_reap(pid_t pid, int* status) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : 0;
}

}  // namespace

std::string last_os_error_with_context(std::string_view operation) {
  return fmt::format("{}失败（Linux 错误码 {}）", operation, static_cast<unsigned>(errno));
}

// ---- Suite environment ----

std::optional<fs::path> suite_file_path() {
  auto cfg = xdg_config_home();
  if (!cfg) return std::nullopt;
  return *cfg / "velmo" / "suite.json";
}

std::optional<fs::path> read_suite_dir_in(const fs::path& suite_file, std::string_view value_name) {
  std::ifstream in(suite_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  const auto doc = nlohmann::json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(std::string(value_name));
  if (it == doc.end()) return std::nullopt;
  std::string text;
  if (it->is_string()) {
    text = it->get<std::string>();
  } else if (it->is_array()) {
    for (const auto& part : *it) {
      if (!part.is_string()) return std::nullopt;
      if (!text.empty()) text += '\n';
      text += part.get<std::string>();
    }
  } else {
    return std::nullopt;
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  const std::string_view trimmed = trim_blank(text);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::string(trimmed));
}

std::optional<fs::path> read_suite_dir(std::string_view value_name) {
  const auto file = suite_file_path();
  if (!file) return std::nullopt;
  return read_suite_dir_in(*file, value_name);
}

EnvPairs apply_suite_env_with(const std::optional<fs::path>& suite_file,
                              std::optional<std::string> (*getenv_fn)(const char*)) {
  EnvPairs pairs = {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};

  std::vector<fs::path> candidates;
  const auto registered = [&](std::string_view name, const char* sub) {
    if (!suite_file) return;
    if (auto dir = read_suite_dir_in(*suite_file, name)) {
      candidates.push_back(*dir / sub);
      candidates.push_back(*dir);
    }
  };
  registered("InstallDir", "python");
  registered("PopplerDir", "bin");
  registered("LoDir", "program");
  for (const char* var : {"LOCALAPPDATA", "PROGRAMFILES", "ProgramFiles(x86)"}) {
    if (auto v = getenv_fn(var)) candidates.push_back(fs::path(*v) / "Pandoc");
  }

  std::vector<fs::path> kept;
  for (const auto& c : candidates) {
    if (!is_folder(c)) continue;
    if (!kept.empty() && kept.back() == c) continue;  // adjacent duplicates only
    kept.push_back(c);
  }
  if (kept.empty()) return pairs;

  std::string path;
  for (const auto& k : kept) {
    if (!path.empty()) path += ':';
    path += k.native();
  }
  if (auto own = getenv_fn("PATH"); own && !trim_blank(*own).empty()) {
    path += ':';
    path += *own;
  }
  pairs.emplace_back("PATH", std::move(path));
  return pairs;
}

EnvPairs apply_suite_env() { return apply_suite_env_with(suite_file_path(), &real_getenv); }

void build_child_env(ChildCommand& command) {
  for (auto& pair : apply_suite_env()) command.env.push_back(std::move(pair));
}

// ---- JobChild ----

JobChild& JobChild::operator=(JobChild&& other) noexcept {
  if (this != &other) {
    close_job();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
  }
  return *this;
}

JobChild::~JobChild() { close_job(); }

void JobChild::close_stdout() { close_fd(out_fd_); }
void JobChild::close_stderr() { close_fd(err_fd_); }

std::optional<int> JobChild::peek_exit() {
  if (pid_ <= 0) return std::nullopt;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0 || info.si_pid != pid_) return std::nullopt;
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;  // the shell's convention for a death by signal
}

void JobChild::terminate_job() {
  if (pid_ <= 0) return;
  // The leader is not reaped yet, so the group id cannot have been handed to anyone else.
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) (void)last_os_error_with_context("终止 Job");
}

void JobChild::close_job() {
  close_stdout();
  close_stderr();
  if (pid_ <= 0) return;
  terminate_job();
  int status = 0;
  wait_reap(pid_, &status);
  pid_ = -1;
}

// ---- Start ----

std::expected<JobChild, std::string> spawn_in_job(const ChildCommand& command) {
  // Everything the child needs is built before the fork: between fork and exec it only makes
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
  const bool null_output = command.null_output;

  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  const auto close_all = [&] {
    for (int* p : {out, err, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    return std::unexpected(errno_text(e));
  }
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    close_all();
    return std::unexpected(errno_text(e));
  }
  if (pid == 0) {
    auto fail = [&](int stage) {
      SpawnFailure f{stage, errno};
      [[maybe_unused]] ssize_t w = ::write(report[1], &f, sizeof f);
      ::_exit(127);
    };
    // Own group first, so that whatever the program starts is in it from the first instruction.
    if (::setpgid(0, 0) != 0) fail(2);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Dispositions and the mask are inherited through exec; give the program the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0) fail(2);
    if (null_output) {
      const int sink = ::open("/dev/null", O_WRONLY);
      if (sink < 0 || ::dup2(sink, STDOUT_FILENO) < 0 || ::dup2(sink, STDERR_FILENO) < 0) fail(2);
    } else if (::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(err[1], STDERR_FILENO) < 0) {
      fail(2);
    }
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) fail(0);
    ::execve(program.c_str(), argv.data(), envp.data());
    fail(1);
  }
  // Both sides set the group, so it holds whichever runs first.
  ::setpgid(pid, pid);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);

  SpawnFailure failure{};
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    wait_reap(pid, &status);
    close_all();
    const std::string what = failure.stage == 0 ? workdir : failure.stage == 1 ? command.program : std::string();
    return std::unexpected(what.empty() ? errno_text(failure.err) : fmt::format("{}：{}", what, errno_text(failure.err)));
  }
  if (null_output) {
    close_fd(out[0]);
    close_fd(err[0]);
  }
  for (int fd : {out[0], err[0]})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  JobChild child(pid, out[0], err[0]);
  out[0] = err[0] = -1;
  return child;
}

// ---- Run and wait ----

std::expected<JobRun, std::string> run_in_job(const ChildCommand& command, std::chrono::milliseconds timeout,
                                              const std::atomic<bool>* stop, std::chrono::milliseconds tick,
                                              size_t max_kept) {
  using Clock = std::chrono::steady_clock;
  auto spawned = spawn_in_job(command);
  if (!spawned) return std::unexpected(spawned.error());
  JobChild child = std::move(*spawned);

  const auto start = Clock::now();
  const auto deadline = start + timeout;
  auto next_tick = start + tick;
  std::string out, err;
  std::optional<int> exit_code;
  std::minstd_rand rng(static_cast<unsigned>(start.time_since_epoch().count()) ^ static_cast<unsigned>(child.pid()));
  std::chrono::milliseconds exit_backoff{1};
  char buf[65536];

  // Reads what is there; false when the read failed for good.
  const auto drain = [&](int fd, std::string& into, bool is_out) -> std::expected<void, std::string> {
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        const size_t room = into.size() < max_kept ? max_kept - into.size() : 0;
        into.append(buf, std::min(room, static_cast<size_t>(n)));
        continue;
      }
      if (n == 0) {
        is_out ? child.close_stdout() : child.close_stderr();
        return {};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return std::unexpected(errno_text(errno));
    }
  };

  while (true) {
    const auto now = Clock::now();
    auto wake = std::min(next_tick, deadline);
    const bool pipes_done = child.stdout_fd() < 0 && child.stderr_fd() < 0;
    if (pipes_done && !exit_code) {
      // The pipes close a moment before the leader becomes waitable; look again soon.
      wake = std::min(wake, now + exit_backoff);
      exit_backoff = std::min(exit_backoff * 2, tick);
    }
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    if (child.stdout_fd() >= 0) fds[count++] = {child.stdout_fd(), POLLIN, 0};
    if (child.stderr_fd() >= 0) fds[count++] = {child.stderr_fd(), POLLIN, 0};
    const auto wait_ms = wake > now ? std::chrono::ceil<std::chrono::milliseconds>(wake - now).count() : 0;
    const bool ready_now = pipes_done && exit_code.has_value();
    const int pr = ::poll(count ? fds.data() : nullptr, count, ready_now ? 0 : static_cast<int>(wait_ms));
    if (pr < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
    if (pr > 0) {
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        const bool is_out = fds[i].fd == child.stdout_fd();
        if (auto r = drain(fds[i].fd, is_out ? out : err, is_out); !r) return std::unexpected(r.error());
      }
    }
    if (child.stdout_fd() < 0 && child.stderr_fd() < 0 && !exit_code) exit_code = child.peek_exit();

    // 0: exit, 1: deadline, 2: tick; examined in a fresh random order on every wake-up.
    std::array<int, 3> order = {0, 1, 2};
    std::shuffle(order.begin(), order.end(), rng);
    const auto after = Clock::now();
    for (int which : order) {
      if (which == 0 && exit_code && child.stdout_fd() < 0 && child.stderr_fd() < 0) {
        child.close_job();  // ends whatever the command left running in its group
        JobRun run;
        run.end = JobRun::End::Exited;
        run.exit_code = *exit_code;
        run.out = std::move(out);
        run.err = std::move(err);
        return run;
      }
      if (which == 1 && after >= deadline) {
        child.terminate_job();
        child.close_job();
        return JobRun{JobRun::End::TimedOut, 0, {}, {}};
      }
      if (which == 2 && after >= next_tick) {
        if (stop && stop->load()) {
          child.terminate_job();
          child.close_job();
          return JobRun{JobRun::End::Stopped, 0, {}, {}};
        }
        while (next_tick <= after) next_tick += tick;
      }
    }
  }
}

}  // namespace velmo::platform
