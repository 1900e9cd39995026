#include "support/test_env.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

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

// Made before main() so that no test, and no static object of the code under test, sees the real folders.
[[maybe_unused]] const bool g_ready = (scratch(), true);

std::atomic<int> g_counter{0};

}  // namespace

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
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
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
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace velmo::test
