#include "core/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_tmp_counter{0};
std::atomic<uint64_t> g_listings{0};

// When this process began (taken as the library is loaded, before any write of its own).
const time_t g_process_start = ::time(nullptr);

constexpr time_t kStaleAfterSeconds = 3600;
constexpr size_t kPidDigits = 8;
// Folders remembered as swept; forgotten wholesale when there are more than this.
constexpr size_t kSweptFoldersKept = 65536;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// ".velmo-tmp-" followed by 24 lowercase hex digits, the first eight the writer's id.
std::optional<pid_t> writer_of_short(std::string_view entry) {
  if (entry.size() != kTempNameBytes || !entry.starts_with(kTempMarker)) return std::nullopt;
  const std::string_view hex = entry.substr(kTempMarker.size());
  uint64_t pid = 0;
  for (size_t i = 0; i < hex.size(); ++i) {
    const int v = hex_value(hex[i]);
    if (v < 0) return std::nullopt;
    if (i < kPidDigits) pid = pid * 16 + static_cast<uint64_t>(v);
  }
  if (pid == 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The earlier shape ".{name}.velmo-tmp-{pid}-{nanos}[-{counter}]", decimal numbers.
std::optional<pid_t> writer_of_long(std::string_view entry) {
  const size_t at = entry.rfind(kTempMarker);
  if (at == std::string_view::npos || at < 2 || entry.front() != '.') return std::nullopt;
  std::string_view rest = entry.substr(at + kTempMarker.size());
  int fields = 0;
  uint64_t pid = 0;
  while (!rest.empty()) {
    size_t digits = 0;
    uint64_t value = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 19)
      value = value * 10 + static_cast<uint64_t>(rest[digits++] - '0');
    if (digits == 0) return std::nullopt;
    if (fields == 0) pid = value;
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

std::optional<pid_t> writer_of(std::string_view entry) {
  if (auto pid = writer_of_short(entry)) return pid;
  return writer_of_long(entry);
}

bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

bool stale(pid_t writer, const struct stat& st) {
  const time_t now = ::time(nullptr);
  if (st.st_mtim.tv_sec + kStaleAfterSeconds < now) return true;
  if (writer == ::getpid()) return st.st_mtim.tv_sec + 1 < g_process_start;
  return !running(writer);
}

// Other processes whose temporary files were in a folder, mid-write, when it was last swept; at
// most this many are remembered per folder (a folder with more is swept at every write).
constexpr size_t kLiveWritersKept = 16;

// What a sweep left behind in a folder: the temporary files of writes that were still running.
// Their writers' deaths do not move the folder's change time, so the next write looks again once one
// of them has ended, or once the oldest reaches the age at which it is stale whatever its writer.
struct LiveTemps {
  std::vector<pid_t> writers;
  time_t stale_at = 0;  // 0: none
  bool overflow = false;
};

// The folders this process swept or wrote into, each with its change time as this process last
// left it. A folder whose change time is still that has had no entry made or removed by anyone
// else since, so no new temporary file can lie in it.
struct SweptFolder {
  struct timespec ctime {};
  LiveTemps live;
};
struct SweptFolders {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, SweptFolder> seen;
};

SweptFolders& swept_folders() {
  static SweptFolders* folders = new SweptFolders();  // never destroyed: writes may run at exit
  return *folders;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The folder's change time as this process left it; `live` replaces what the last sweep saw when
// given (a write of ours keeps it).
void remember(const struct stat& st, const LiveTemps* live) {
  SweptFolders& folders = swept_folders();
  std::lock_guard hold(folders.mu);
  if (folders.seen.size() >= kSweptFoldersKept) folders.seen.clear();
  SweptFolder& f = folders.seen[{st.st_dev, st.st_ino}];
  f.ctime = st.st_ctim;
  if (live) f.live = *live;
}

// Whether a temporary file seen running at the last sweep may have turned stale since.
bool live_may_be_stale(const LiveTemps& live) {
  if (live.overflow) return true;
  if (live.stale_at != 0 && ::time(nullptr) > live.stale_at) return true;
  for (pid_t writer : live.writers)
    if (!running(writer)) return true;
  return false;
}

void note_live(LiveTemps& live, pid_t writer, const struct stat& st) {
  const time_t stale_at = st.st_mtim.tv_sec + kStaleAfterSeconds;
  if (live.stale_at == 0 || stale_at < live.stale_at) live.stale_at = stale_at;
  // This process's own writes end before it does.
  if (writer == ::getpid() || std::find(live.writers.begin(), live.writers.end(), writer) != live.writers.end()) return;
  if (live.writers.size() < kLiveWritersKept) live.writers.push_back(writer);
  else live.overflow = true;
}

size_t sweep_listing(int dir_fd, LiveTemps* live) {
  const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return 0;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return 0;
  }
  g_listings.fetch_add(1, std::memory_order_relaxed);
  size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const auto writer = writer_of(e->d_name);
    struct stat st {};
    if (!writer || ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (stale(*writer, st)) {
      if (::unlinkat(dir_fd, e->d_name, 0) == 0) ++removed;
    } else if (live) {
      note_live(*live, *writer, st);
    }
  }
  ::closedir(d);
  return removed;
}

}  // namespace

std::string temp_name() {
  const uint64_t n = g_tmp_counter.fetch_add(1, std::memory_order_relaxed);
  const uint64_t stamp = (n << 30) ^ wall_subsec_nanos();
  return fmt::format("{}{:08x}{:016x}", kTempMarker, static_cast<uint32_t>(::getpid()), stamp);
}

bool is_temp_name(std::string_view entry) { return writer_of(entry).has_value(); }

size_t sweep_folder(int dir_fd) { return sweep_listing(dir_fd, nullptr); }

void sweep_folder_once(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return;
  {
    SweptFolders& folders = swept_folders();
    std::lock_guard hold(folders.mu);
    auto it = folders.seen.find({st.st_dev, st.st_ino});
    if (it != folders.seen.end() && same_time(it->second.ctime, st.st_ctim) && !live_may_be_stale(it->second.live))
      return;
  }
  LiveTemps live;
  (void)sweep_listing(dir_fd, &live);
  if (::fstat(dir_fd, &st) == 0) remember(st, &live);
}

void note_folder_written(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) == 0) remember(st, nullptr);
}

size_t sweep_stale_temps(const fs::path& dir, const std::function<bool(std::string_view)>& skip, size_t max_entries) {
  size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (size_t seen = 0; !ec && it != fs::recursive_directory_iterator() && seen < max_entries; it.increment(ec), ++seen) {
    const std::string entry = it->path().filename().string();
    if (skip) {
      std::error_code sec;
      if (it->is_directory(sec) && !it->is_symlink(sec) && skip(entry)) {
        it.disable_recursion_pending();
        continue;
      }
    }
    const auto writer = writer_of(entry);
    struct stat st {};
    if (!writer || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (stale(*writer, st) && ::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

uint64_t temp_sweep_listings() { return g_listings.load(std::memory_order_relaxed); }

}  // namespace velmo
