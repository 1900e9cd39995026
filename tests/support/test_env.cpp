#include "support/test_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace velmo::test {

namespace fs = std::filesystem;

namespace {

struct ScratchRoot {
  fs::path root;
  pid_t owner = 0;
  ScratchRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmo-test-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    root = templ;
    owner = ::getpid();
    auto dir = [&](const char* name) {
      fs::path p = root / name;
      fs::create_directories(p);
      return p.string();
    };
    ::setenv("HOME", dir("home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir("xdg-data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", dir("xdg-state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir("xdg-config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", dir("xdg-cache").c_str(), 1);
    const std::string runtime = dir("runtime");
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("LOCALAPPDATA", dir("localappdata").c_str(), 1);
    ::setenv("APPDATA", dir("appdata").c_str(), 1);
    ::setenv("VELMO_DATA_DIR", dir("data").c_str(), 1);
    ::unsetenv("KRX_DATA_DIR");
    // Code that falls back to relative paths (no data root chosen yet) writes in here, not beside
    // the test binary.
    if (::chdir(dir("cwd").c_str()) != 0) {
      std::perror("chdir");
      std::abort();
    }
  }
  ~ScratchRoot() {
    if (::getpid() != owner || std::getenv("VELMO_KEEP_TEST_DIRS")) return;
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

ScratchRoot& scratch() {
  static ScratchRoot s;
  return s;
}

// Death tests start the test program again by its argv[0]; started by a relative path, that path
// would mean nothing in the scratch folder the program moves into. So it is made absolute first (the
// C library hands the program's arguments to its constructors), before any static object is made.
char* g_absolute_argv0 = nullptr;  // kept for the process's life

[[gnu::constructor(101)]] void make_argv0_absolute(int argc, char** argv, char** /*envp*/) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
  const std::string_view first = argv[0];
  if (first.empty() || first.front() == '/' || first.find('/') == std::string_view::npos) return;
  g_absolute_argv0 = ::realpath(argv[0], nullptr);
  if (g_absolute_argv0 != nullptr) argv[0] = g_absolute_argv0;
}

// Made before main() so that no test, and no static object of the code under test, sees the real folders.
[[maybe_unused]] const bool g_ready = (scratch(), true);

std::atomic<int> g_counter{0};

// ---- child entries ----

constexpr const char* kEntryVar = "VELMO_TEST_CHILD_ENTRY";
constexpr const char* kEntryFdVar = "VELMO_TEST_CHILD_FD";
constexpr const char* kEntryArgcVar = "VELMO_TEST_CHILD_ARGC";

// Built by appending: g++ 12 at -O2 and above warns falsely on "literal" + std::string.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (const auto p : parts) s.append(p);
  return s;
}

std::string arg_var(size_t i) { return joined({"VELMO_TEST_CHILD_ARG", std::to_string(i)}); }

std::map<std::string, ChildEntryFn>& child_entries() {
  static std::map<std::string, ChildEntryFn> entries;
  return entries;
}

void write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  return result;
}

// In a copy started by run_child_entry, runs the named entry as soon as the test program starts
// (every static registration has happened by then) and ends the process without running a test.
class ChildEntryRunner : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    const char* name = std::getenv(kEntryVar);
    if (name == nullptr) return;
    const std::string entry = name;
    const int fd = std::atoi(std::getenv(kEntryFdVar) ? std::getenv(kEntryFdVar) : "-1");
    const int argc = std::atoi(std::getenv(kEntryArgcVar) ? std::getenv(kEntryArgcVar) : "0");
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
      const std::string var = arg_var(static_cast<size_t>(i));
      const char* v = std::getenv(var.c_str());
      args.emplace_back(v ? v : "");
      ::unsetenv(var.c_str());
    }
    ::unsetenv(kEntryVar);
    ::unsetenv(kEntryFdVar);
    ::unsetenv(kEntryArgcVar);
    const auto it = child_entries().find(entry);
    if (it == child_entries().end()) {
      std::fprintf(stderr, "no child entry named %s\n", entry.c_str());
      std::exit(3);
    }
    write_all(fd, it->second(args));
    ::close(fd);
    std::fflush(nullptr);
    std::exit(0);  // static destructors remove this copy's private folder
  }
};

[[maybe_unused]] const bool g_entry_runner = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ChildEntryRunner);
  return true;
}();

}  // namespace

ChildEntry::ChildEntry(const char* name, ChildEntryFn fn) { child_entries()[name] = fn; }

std::string run_child_entry(const std::string& name, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "<pipe>";
  // Everything the child needs is made before the fork: only exec-safe calls run after it.
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return "<readlink>";
  self[len] = '\0';
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with("VELMO_TEST_CHILD_")) env_text.emplace_back(entry);
  }
  env_text.push_back(joined({kEntryVar, "=", name}));
  env_text.push_back(joined({kEntryFdVar, "=", std::to_string(fds[1])}));
  env_text.push_back(joined({kEntryArgcVar, "=", std::to_string(args.size())}));
  for (size_t i = 0; i < args.size(); ++i) env_text.push_back(joined({arg_var(i), "=", args[i]}));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {self, nullptr};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "<fork>";
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (::fcntl(fds[1], F_SETFD, 0) != 0) ::_exit(126);  // the write end survives the exec
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);  // the test program's own banner
    ::execve(self, argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string result = read_all(fds[0]);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return joined({"<signal ", std::to_string(WTERMSIG(status)), ">"});
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return joined({"<exit ", std::to_string(WEXITSTATUS(status)), ">"});
  return result;
}

const fs::path& scratch_root() { return scratch().root; }

fs::path fresh_dir(const std::string& hint) {
  fs::path p = scratch_root() / "t" / (hint + "-" + std::to_string(g_counter.fetch_add(1)));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

std::string run_in_child(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      out = fn();
    } catch (...) {
      out = "<exception>";
    }
    write_all(fds[1], out);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result = read_all(fds[0]);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

void write_file(const fs::path& p, const std::string& bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file_or_empty(const fs::path& p) {
  // read(2) directly: a stream's buffer throws when a read fails, as one of /proc/<pid>/ does when
  // the process ends between the open and the read.
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<std::string> whole_lines(const fs::path& p) {
  const std::string text = read_file_or_empty(p);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    if (nl > start) out.push_back(text.substr(start, nl - start));
  return out;
}

}  // namespace velmo::test
