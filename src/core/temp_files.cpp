#include "core/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_tmp_counter{0};

// When this process began (taken as the library is loaded, before any write of its own).
const time_t g_process_start = ::time(nullptr);

constexpr time_t kStaleAfterSeconds = 3600;

// The writer's process id in a temporary name "…{kTempMarker}{pid}-{nanos}[-{counter}]", when the
// part after the marker has that shape.
std::optional<pid_t> writer_of(std::string_view entry) {
  const size_t at = entry.rfind(kTempMarker);
  if (at == std::string_view::npos || entry.empty() || entry.front() != '.') return std::nullopt;
  std::string_view rest = entry.substr(at + kTempMarker.size());
  int fields = 0;
  uint64_t pid = 0;
  bool first = true;
  while (!rest.empty()) {
    size_t digits = 0;
    uint64_t value = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 19)
      value = value * 10 + static_cast<uint64_t>(rest[digits++] - '0');
    if (digits == 0) return std::nullopt;
    if (first) pid = value;
    first = false;
    ++fields;
    rest.remove_prefix(digits);
    if (rest.empty()) break;
    if (rest.front() != '-') return std::nullopt;
    rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
  }
  if (fields < 2 || fields > 3 || pid == 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

bool stale(pid_t writer, const struct stat& st) {
  const time_t now = ::time(nullptr);
  if (st.st_mtim.tv_sec + kStaleAfterSeconds < now) return true;
  if (writer == ::getpid()) return st.st_mtim.tv_sec + 1 < g_process_start;
  return !running(writer);
}

std::string temp_prefix(std::string_view name) {
  return fmt::format(".{}{}", name.empty() ? std::string("file") : decode_utf8_lossy(name), kTempMarker);
}

}  // namespace

std::string temp_name_for(std::string_view name) {
  return fmt::format("{}{}-{}-{}", temp_prefix(name), ::getpid(), wall_subsec_nanos(),
                     g_tmp_counter.fetch_add(1, std::memory_order_relaxed));
}

void sweep_target_temps(int dir_fd, std::string_view name) {
  const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  const std::string prefix = temp_prefix(name);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    if (!entry.starts_with(prefix)) continue;
    const auto writer = writer_of(entry.substr(prefix.size() - kTempMarker.size()));
    struct stat st {};
    if (!writer || ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (stale(*writer, st)) (void)::unlinkat(dir_fd, e->d_name, 0);
  }
  ::closedir(d);
}

size_t sweep_stale_temps(const fs::path& dir) {
  size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.find(kTempMarker) == std::string::npos) continue;
    const auto writer = writer_of(entry);
    struct stat st {};
    if (!writer || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (stale(*writer, st) && ::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace velmo
