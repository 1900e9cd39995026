#include "checkpoint/step_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace velmo {

namespace fs = std::filesystem;

namespace step_scan {

namespace {

constexpr std::array<std::string_view, 18> kSkippedNames = {
    ".git",   ".venv",   "dist",     "venv",       ".tox",        "build",        ".next",
    ".nuxt",  "target",  ".cache",   ".gradle",    "coverage",    ".velmo_tmp",   "__pycache__",
    ".mypy_cache", "node_modules", ".pytest_cache", ".parcel-cache"};
constexpr std::array<std::string_view, 3> kSkippedBeginnings = {"chrome-profile", "chrome_data", "user-data-dir"};
constexpr std::array<std::string_view, 6> kSkippedEndings = {"pyc", "pyo", "log", "tmp", "obj", "pdb"};

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `name` is `lower` (all lower case) with ASCII letters in any case.
bool same_ignoring_ascii_case(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (lower_ascii(name[i]) != lower[i]) return false;
  return true;
}

template <size_t N>
bool one_of_ignoring_case(std::string_view name, const std::array<std::string_view, N>& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view s) { return same_ignoring_ascii_case(name, s); });
}

// A folder the scan never walks (version control, dependency trees, build outputs, caches).
bool skipped_folder_name(std::string_view name) { return one_of_ignoring_case(name, kSkippedNames); }

// A folder whose files are left out (browser profiles), though it is walked.
bool profile_folder_name(std::string_view name) {
  return std::any_of(kSkippedBeginnings.begin(), kSkippedBeginnings.end(), [&](std::string_view b) {
    return name.size() >= b.size() && same_ignoring_ascii_case(name.substr(0, b.size()), b);
  });
}

// A file left out for its own name: named like a skipped folder, beginning like a profile folder,
// or a skipped ending after its last ".".
bool skipped_file_name(std::string_view name) {
  if (skipped_folder_name(name) || profile_folder_name(name)) return true;
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && one_of_ignoring_case(name.substr(dot + 1), kSkippedEndings);
}

FileStamp stamp_of(const struct stat& st) {
  const uint64_t written = st.st_mtim.tv_sec < 0 ? 0
                                                 : static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                                                       static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return FileStamp{static_cast<uint64_t>(st.st_size), written};
}

constexpr unsigned kScanThreads = 8;

// A folder waiting to be read.
struct ScanFolder {
  std::string rel;       // below the workspace, as on disk ("" for the workspace)
  bool profile = false;  // inside a browser profile folder: its files are left out
  Listing* listing = nullptr;
  size_t entry = 0;      // its entry in the parent's listing
};

// Reads one folder into its listing; the folders to walk go to `subs`. Names are kept as the file
// system gives them, UTF-8 or not.
void scan_folder(int top, const ScanFolder& folder, std::vector<ScanFolder>& subs) {
  const int fd = ::openat(top, folder.rel.empty() ? "." : folder.rel.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  Listing& out = *folder.listing;
  auto start_rel = [&]() {
    const size_t off = out.text.size();
    if (!folder.rel.empty()) {
      out.text += folder.rel;
      out.text += '/';
    }
    return off;
  };
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    bool stated = false;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      stated = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (skipped_folder_name(name)) continue;
      ScanFolder& sub = subs.emplace_back();
      const size_t off = start_rel();
      out.text += name;
      sub.rel.assign(out.text, off, out.text.size() - off);
      out.text += '/';
      sub.profile = folder.profile || profile_folder_name(name);
      sub.entry = out.entries.size();
      out.entries.push_back({off, out.text.size() - off, {}, nullptr});
      continue;
    }
    if (type != DT_REG || folder.profile || skipped_file_name(name)) continue;
    if (!stated && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const size_t off = start_rel();
    out.text += name;
    out.entries.push_back({off, out.text.size() - off, stamp_of(st), nullptr});
  }
  ::closedir(d);
}

// The walk of one scan, shared with the helper threads: a helper that comes late, after the walk
// is over, finds nothing to do and touches nothing but this.
struct ScanWalk {
  std::mutex mu;
  std::condition_variable wake;
  std::vector<ScanFolder> pending;
  unsigned busy = 0;  // threads holding a folder
  int top = -1;
  std::deque<Listing>* listings = nullptr;

  // Reads folders until none is left and none is being read. A thread keeps one of the folders it
  // finds to read next and hands the others to idle threads.
  void work() {
    std::vector<ScanFolder> subs;
    ScanFolder folder;
    bool have = false;
    for (;;) {
      if (!have) {
        std::unique_lock lock(mu);
        wake.wait(lock, [&] { return !pending.empty() || busy == 0; });
        if (pending.empty()) return;
        folder = std::move(pending.back());
        pending.pop_back();
        ++busy;
      }
      scan_folder(top, folder, subs);
      Listing& listing = *folder.listing;
      ScanFolder next;
      size_t handed = 0;
      {
        std::lock_guard lock(mu);
        for (ScanFolder& sub : subs) {
          sub.listing = &listings->emplace_back();
          listing.entries[sub.entry].folder = sub.listing;
        }
        if (!subs.empty()) {
          next = std::move(subs.back());
          subs.pop_back();
          handed = subs.size();
          for (ScanFolder& sub : subs) pending.push_back(std::move(sub));
        }
      }
      subs.clear();
      for (size_t i = 0; i < handed; ++i) wake.notify_one();
      std::sort(listing.entries.begin(), listing.entries.end(),
                [&](const Listing::Entry& x, const Listing::Entry& y) { return listing.rel(x) < listing.rel(y); });
      have = next.listing != nullptr;
      if (have) {
        folder = std::move(next);
        continue;
      }
      bool done = false;
      {
        std::lock_guard lock(mu);
        done = --busy == 0 && pending.empty();
      }
      if (done) wake.notify_all();
    }
  }
};

// Helper threads for the scans, started once: a scan needs them at once, and a thread started for
// it may not run before the walk is over on a busy machine.
asio::thread_pool& scan_helpers() {
  static auto* pool = new asio::thread_pool(kScanThreads - 1);
  return *pool;
}

}  // namespace

// Walks the workspace by descriptor on a few threads (a scan is mostly system calls); the calling
// thread takes part and returns when every folder has been read, whichever helpers came.
void scan_sorted(const fs::path& workspace, SortedScan& scan) {
  const int top = ::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return;
  auto walk = std::make_shared<ScanWalk>();
  walk->top = top;
  walk->listings = &scan.listings;
  walk->pending.emplace_back().listing = &scan.listings.emplace_back();
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, kScanThreads);
  for (unsigned w = 1; w < workers; ++w) asio::post(scan_helpers(), [walk] { walk->work(); });
  walk->work();
  ::close(top);

  size_t count = 0;
  for (const Listing& l : scan.listings) count += l.entries.size();
  scan.files.reserve(count);
  std::vector<std::pair<const Listing*, size_t>> stack{{&scan.listings.front(), 0}};
  while (!stack.empty()) {
    const Listing* l = stack.back().first;
    const size_t i = stack.back().second;
    if (i == l->entries.size()) {
      stack.pop_back();
      continue;
    }
    ++stack.back().second;
    const Listing::Entry& e = l->entries[i];
    if (e.folder != nullptr)
      stack.emplace_back(e.folder, 0);
    else
      scan.files.emplace_back(l->rel(e), e.stamp);
  }
}

}  // namespace step_scan

WorkspaceScan::WorkspaceScan(std::initializer_list<value_type> items) {
  for (const value_type& item : items)
    if (!contains(item.first)) (*this)[item.first] = item.second;
}

WorkspaceScan::const_iterator WorkspaceScan::find(std::string_view rel) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), rel,
                             [](const value_type& item, std::string_view r) { return item.first < r; });
  return it != items_.end() && it->first == rel ? it : items_.end();
}

FileStamp& WorkspaceScan::operator[](std::string_view rel) {
  auto it = std::lower_bound(items_.begin(), items_.end(), rel,
                             [](const value_type& item, std::string_view r) { return item.first < r; });
  if (it == items_.end() || it->first != rel) it = items_.emplace(it, std::string(rel), FileStamp{});
  return it->second;
}

WorkspaceScan scan_workspace_for_checkpoint(const fs::path& workspace) {
  step_scan::SortedScan scan;
  step_scan::scan_sorted(workspace, scan);
  WorkspaceScan out;
  out.reserve(scan.files.size());
  for (const auto& [rel, stamp] : scan.files) out.append_in_order(rel, stamp);
  return out;
}

}  // namespace velmo
