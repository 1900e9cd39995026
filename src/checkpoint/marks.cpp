#include "checkpoint/marks.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace velmo {

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& mark) {
  const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::utimensat(AT_FDCWD, mark.c_str(), now, AT_SYMLINK_NOFOLLOW);
}

// The running marks (by path, counted: one path may be known twice while a move hands it over),
// and the thread that refreshes them. The thread runs while there is a mark to refresh and ends
// when the last one goes; the next mark starts a new one. A forked child starts with no thread and
// with the lock free and no mark, whatever the thread was doing at the fork.
struct Keeper {
  std::mutex mu;
  std::condition_variable wake;
  std::map<std::string, int, std::less<>> marks;
  bool running = false;

  void loop() {
    std::unique_lock lock(mu);
    while (!marks.empty()) {
      wake.wait_for(lock, kMarkRefreshInterval);
      for (const auto& [path, count] : marks) touch(path);
    }
    running = false;
  }

  void add(const std::string& path) {
    std::unique_lock lock(mu);
    ++marks[path];
    if (running) return;
    running = true;
    std::thread([this] { loop(); }).detach();
  }

  void remove(const std::string& path) {
    std::lock_guard lock(mu);
    auto it = marks.find(path);
    if (it == marks.end()) return;
    if (--it->second == 0) marks.erase(it);
    if (marks.empty()) wake.notify_all();
  }

  bool contains(const std::string& path) {
    std::lock_guard lock(mu);
    return marks.contains(path);
  }
};

// Never destroyed: the thread may outlive the static objects of a process that ends.
Keeper& keeper() {
  static Keeper* k = [] {
    auto* made = new Keeper();
    ::pthread_atfork([] { keeper().mu.lock(); }, [] { keeper().mu.unlock(); },
                     [] {
                       keeper().running = false;
                       keeper().marks.clear();  // the parent's work, not the child's
                       keeper().mu.unlock();
                     });
    return made;
  }();
  return *k;
}

}  // namespace

RunningMark::RunningMark(fs::path mark) : path_(std::move(mark)) { keeper().add(path_.native()); }

RunningMark::~RunningMark() { release(); }

RunningMark::RunningMark(RunningMark&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

RunningMark& RunningMark::operator=(RunningMark&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void RunningMark::release() {
  if (path_.empty()) return;
  keeper().remove(path_.native());
  path_.clear();
}

void RunningMark::refresh() const {
  if (!path_.empty()) touch(path_);
}

bool is_mark_running(const fs::path& mark) { return keeper().contains(mark.native()); }

std::optional<timespec> mark_refresh_time(const fs::path& mark) {
  struct stat st {};
  if (::lstat(mark.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool changed_after(const struct stat& st, const timespec& refreshed) {
  return st.st_ctim.tv_sec > refreshed.tv_sec ||
         (st.st_ctim.tv_sec == refreshed.tv_sec && st.st_ctim.tv_nsec > refreshed.tv_nsec);
}

std::string name_files(const std::vector<std::string>& rels) {
  std::string out;
  for (size_t i = 0; i < rels.size() && i < 5; ++i) out += (i ? "、" : "") + rels[i];
  if (rels.size() > 5) out += fmt::format(" 等 {} 个", rels.size());
  return out;
}

}  // namespace velmo
