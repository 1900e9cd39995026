#include "checkpoint/step.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "checkpoint/copies.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/path_guard.h"
#include "core/text.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 18> kSkippedNames = {
    ".git",   ".venv",   "dist",     "venv",       ".tox",        "build",        ".next",
    ".nuxt",  "target",  ".cache",   ".gradle",    "coverage",    ".velmo_tmp",   "__pycache__",
    ".mypy_cache", "node_modules", ".pytest_cache", ".parcel-cache"};
constexpr std::array<std::string_view, 3> kSkippedBeginnings = {"chrome-profile", "chrome_data", "user-data-dir"};
constexpr std::array<std::string_view, 6> kSkippedEndings = {"pyc", "pyo", "log", "tmp", "obj", "pdb"};
constexpr std::array<std::string_view, 10> kWritingCommands = {"rm",  "mv",  "cp",      "ln",     "dd",
                                                               "tee", "sed", "touch",   "install", "truncate"};
constexpr std::array<std::string_view, 6> kTargetListEnds = {"&", "|", ";", "<", "||", "&&"};

constexpr std::string_view kNoteTooManyFiles = "工作区有 {} 个文件，超过 {} 个的上限";
constexpr std::string_view kNoteTooManyBytes = "工作区有 {} MB，超过 {} MB 的上限";
constexpr std::string_view kNoteLargeFiles = "有 {} 个文件超过 {} MB，没有备份";
constexpr std::string_view kNoteNarrowed = "{}，这一步只备份了会改的那几个文件";
constexpr std::string_view kNoteUnbacked = "有 {} 个文件没备份到";
constexpr std::string_view kNoteUnreadOne = "{} 读不出来，没有备份：{}";
constexpr std::string_view kNoteUnreadMany = "有 {} 个文件读不出来，没有备份（比如 {}：{}）";
constexpr std::string_view kWideLabel = "{}（改了 {} 个文件）";
constexpr std::string_view kExactLabel = "{} {}";

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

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

// What a scan read of one folder: the rels of its entries in one buffer, a folder's with "/" after
// it. Sorted by those texts, each listing walked depth first in entry order gives every rel of the
// workspace in byte order ("a.txt" < "a/x" because "." < "/"), with no sort over the whole scan.
struct Listing {
  struct Entry {
    size_t off = 0;
    size_t len = 0;
    FileStamp stamp;
    const Listing* folder = nullptr;  // a folder's own listing; none for a file
  };
  std::string text;
  std::vector<Entry> entries;

  std::string_view rel(const Entry& e) const { return std::string_view(text).substr(e.off, e.len); }
};

// A folder waiting to be read.
struct ScanFolder {
  std::string rel;       // below the workspace, as on disk ("" for the workspace)
  bool profile = false;  // inside a browser profile folder: its files are left out
  Listing* listing = nullptr;
  size_t entry = 0;      // its entry in the parent's listing
};

// The files of a workspace in rel order. The rels point into the listings the scan keeps.
struct SortedScan {
  std::deque<Listing> listings;
  std::vector<std::pair<std::string_view, FileStamp>> files;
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

struct ReleaseNumber {
  const fs::path& root;
  std::string_view key;
  uint64_t n;
  ~ReleaseNumber() { release_checkpoint_number(root, key, n); }
};

// Why files were left without a copy because they could not be read; rels shown decoded.
std::string unread_note(const std::vector<std::pair<std::string, std::string>>& unread) {
  const auto& [rel, error] = unread.front();
  if (unread.size() == 1) return fmt::format(kNoteUnreadOne, decode_utf8_lossy(rel), error);
  return fmt::format(kNoteUnreadMany, unread.size(), decode_utf8_lossy(rel), error);
}

std::string join_notes(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "；") + p;
  return out;
}

uint64_t now_ms() {
  const int64_t ms = unix_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Deletes every non-folder entry under `folder` whose rel is not kept; folders stay.
void trim_backup_folder(const fs::path& folder, const std::set<std::string>& kept) {
  std::vector<fs::path> doomed;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      const fs::file_status st = it->symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        stack.push_back(it->path());
        continue;
      }
      if (!kept.contains(it->path().lexically_relative(folder).generic_string())) doomed.push_back(it->path());
    }
  }
  for (const fs::path& p : doomed) {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

}  // namespace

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
  SortedScan scan;
  scan_sorted(workspace, scan);
  WorkspaceScan out;
  out.reserve(scan.files.size());
  for (const auto& [rel, stamp] : scan.files) out.append_in_order(rel, stamp);
  return out;
}

BackupPlan plan_step_backup(const WorkspaceScan& before) {
  BackupPlan plan;
  uint64_t total = 0;
  for (const auto& [rel, stamp] : before) {
    if (stamp.size > kStepLargeFileBytes) plan.large.insert(rel);
    total += stamp.size;
  }
  if (before.size() > kStepMaxFiles) {
    plan.narrowed = true;
    plan.narrowing_note = fmt::format(kNoteTooManyFiles, before.size(), kStepMaxFiles);
  } else if (total > kStepMaxBytes) {
    plan.narrowed = true;
    plan.narrowing_note = fmt::format(kNoteTooManyBytes, total / kMiB, kStepMaxBytes / kMiB);
  }
  return plan;
}

std::optional<StepBackup> backup_step_files(const fs::path& root, std::string_view key, const fs::path& workspace,
                                            const std::vector<std::string>& touches, std::string_view command) {
  if (!is_valid_checkpoint_key(key)) return std::nullopt;
  StepBackup backup;
  backup.before = scan_workspace_for_checkpoint(workspace);
  backup.n = reserve_checkpoint_number(root, key);
  const fs::path folder = checkpoint_files_dir(root, key, backup.n);
  const BackupPlan plan = plan_step_backup(backup.before);

  std::vector<std::pair<std::string, FileStamp>> list;
  // The note of the copies made: what was left out and why, in the order the limits apply.
  auto copy = [&](std::string note) {
    auto copies = write_step_backups(folder, workspace, list);
    if (!copies) {
      backup.note = std::move(copies.error());
      return;
    }
    backup.backed = std::move(copies->copied);
    std::vector<std::string> parts;
    if (!note.empty()) parts.push_back(std::move(note));
    if (!copies->unread.empty()) parts.push_back(unread_note(copies->unread));
    backup.note = join_notes(parts);
  };
  if (!plan.narrowed) {
    for (const auto& [rel, stamp] : backup.before)
      if (!plan.large.contains(rel)) list.emplace_back(rel, stamp);
    copy(plan.large.empty() ? std::string()
                            : fmt::format(kNoteLargeFiles, plan.large.size(), kStepLargeFileBytes / kMiB));
    return backup;
  }

  std::set<std::string> named;
  for (const std::string& t : touches)
    if (auto rel = resolve_touched_path(workspace, t)) named.insert(std::move(*rel));
  for (const std::string& t : command_write_targets(command))
    if (auto rel = resolve_touched_path(workspace, t)) named.insert(std::move(*rel));
  for (const std::string& rel : named) {
    auto it = backup.before.find(rel);
    if (it != backup.before.end() && !plan.large.contains(rel)) list.emplace_back(rel, it->second);
  }
  if (list.empty()) {
    backup.note = plan.narrowing_note;
    return backup;
  }
  copy(fmt::format(kNoteNarrowed, plan.narrowing_note));
  return backup;
}

std::optional<std::string> resolve_touched_path(const fs::path& workspace, std::string_view text) {
  std::string_view t = trim_ws(text);
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  if (t.empty() || t.front() == '-' || t.find_first_of("$%*?") != std::string_view::npos) return std::nullopt;
  std::string s(t);
  std::replace(s.begin(), s.end(), '\\', '/');
  fs::path p(s);
  if (!p.is_absolute()) p = workspace / p;
  return normalize_path(workspace, p);
}

namespace step_words {

std::vector<std::string> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false;
  char32_t quote = 0;
  auto end_word = [&] {
    if (!cur.empty() || quoted) words.push_back(std::move(cur));
    cur.clear();
    quoted = false;
  };
  auto is_op = [](char32_t c) { return c == '&' || c == ';' || c == '<' || c == '>' || c == '|'; };
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t c = next_code_point(text, i);
    const std::string_view raw = text.substr(start, i - start);
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '\\') {
        if (i < text.size()) {
          const size_t s2 = i;
          next_code_point(text, i);
          cur += text.substr(s2, i - s2);
        }
      } else {
        cur += raw;
      }
      continue;
    }
    if (is_unicode_white_space(c)) {
      end_word();
    } else if (c == '\'' || c == '"') {
      quote = c;
      quoted = true;
    } else if (c == '\\') {
      if (i < text.size()) {
        const size_t s2 = i;
        next_code_point(text, i);
        cur += text.substr(s2, i - s2);
      }
    } else if (is_op(c)) {
      end_word();
      std::string op(raw);
      while (i < text.size() && (text[i] == '&' || text[i] == '>' || text[i] == '|')) op += text[i++];
      words.push_back(std::move(op));
    } else {
      cur += raw;
    }
  }
  end_word();
  return words;
}

}  // namespace step_words

std::vector<std::string> command_write_targets(std::string_view command) {
  const std::vector<std::string> words = step_words::split_shell_words(command);
  std::vector<std::string> targets;
  size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i];
    const bool redirection = w.find('>') != std::string::npos &&
                             std::all_of(w.begin(), w.end(), [](char c) {
                               return (c >= '0' && c <= '9') || c == '&' || c == '>';
                             });
    if (redirection) {
      if (i + 1 < words.size()) targets.push_back(words[i + 1]);
      i += 2;
      continue;
    }
    const size_t cut = w.find_last_of("/\\");
    const std::string_view program = cut == std::string::npos ? std::string_view(w) : std::string_view(w).substr(cut + 1);
    if (one_of(program, kWritingCommands)) {
      for (size_t j = i + 1; j < words.size() && !one_of(std::string_view(words[j]), kTargetListEnds); ++j)
        if (!words[j].starts_with("-")) targets.push_back(words[j]);
    }
    ++i;
  }
  return targets;
}

std::expected<StepCopies, std::string> write_step_backups(const fs::path& folder, const fs::path& workspace,
                                                          const std::vector<std::pair<std::string, FileStamp>>& list) {
  auto fail = [&](const fs::path& where, const std::string& error) -> std::expected<StepCopies, std::string> {
    remove_all_quietly(folder);
    return std::unexpected(fmt::format(kStepBackupWriteFailed, where.string(), error));
  };
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return fail(folder, os_error_text(ec));
  StepCopies out;
  for (const auto& [rel, stamp] : list) {
    const fs::path target = folder / rel;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(target.parent_path(), os_error_text(ec));
    auto copied = copy_file_with_mode(workspace / rel, target);
    if (copied) {
      out.copied.insert(rel);
    } else if (copied.error().reading) {
      out.unread.emplace_back(rel, std::move(copied.error().error));
    } else {
      return fail(target, copied.error().error);
    }
  }
  return out;
}

std::optional<Checkpoint> complete_step_checkpoint(const fs::path& root, std::string_view key,
                                                   const fs::path& workspace, std::string_view tool,
                                                   std::string_view title, const StepBackup& backup) {
  if (!is_valid_checkpoint_key(key)) return std::nullopt;
  const ReleaseNumber release{root, key, backup.n};
  SortedScan scan;
  scan_sorted(workspace, scan);
  const auto& after = scan.files;
  const fs::path folder = checkpoint_files_dir(root, key, backup.n);

  std::vector<FileState> files;
  std::set<std::string> kept;
  size_t unknown = 0;
  // Both scans are in rel order: one walk over the two finds the changed, gone and new files.
  auto a = after.begin();
  for (const auto& [rel, stamp] : backup.before) {
    for (; a != after.end() && a->first < rel; ++a) files.push_back(file_state_for(a->first, "absent", "new"));
    const bool present = a != after.end() && a->first == rel;
    if (present && a->second == stamp) {
      ++a;
      continue;
    }
    const bool backed = backup.backed.contains(rel);
    files.push_back(file_state_for(rel, backed ? "backed" : "unknown", present ? "changed" : "gone"));
    if (backed)
      kept.insert(rel);
    else
      ++unknown;
    if (present) ++a;
  }
  for (; a != after.end(); ++a) files.push_back(file_state_for(a->first, "absent", "new"));

  if (files.empty()) {
    remove_all_quietly(folder);
    return std::nullopt;
  }
  std::string note;
  if (unknown > 0)
    note = !backup.note.empty() ? backup.note : fmt::format(kNoteUnbacked, unknown);
  if (!backup.backed.empty()) trim_backup_folder(folder, kept);
  // In the order of the rels as shown; names that show alike keep the order of their bytes.
  std::stable_sort(files.begin(), files.end(), [](const FileState& a, const FileState& b) { return a.rel < b.rel; });

  Checkpoint record;
  record.n = backup.n;
  record.t_ms = now_ms();
  record.tool = std::string(tool);
  record.label = fmt::format(kWideLabel, title, files.size());
  record.files = std::move(files);
  record.kind = "wide";
  record.note = std::move(note);
  if (!append_checkpoint_index(root, key, record)) return std::nullopt;
  return record;
}

std::optional<Checkpoint> record_exact_checkpoint(const fs::path& root, std::string_view key,
                                                  const fs::path& workspace, std::string_view tool,
                                                  const Json& input, FileCalls& calls) {
  if (!is_valid_checkpoint_key(key) || !input.is_object()) return std::nullopt;
  auto path_it = input.find("path");
  if (path_it == input.end() || !path_it->is_string()) return std::nullopt;
  auto resolved = resolve_tool_path(workspace, path_it->get<std::string>());
  if (!resolved) return std::nullopt;
  auto rel = normalize_path(workspace, *resolved);
  if (!rel) return std::nullopt;

  // A file that exists but cannot be read is not "absent": an undo would delete it.
  std::error_code ec;
  const fs::file_status st = fs::status(*resolved, ec);
  const bool missing = st.type() == fs::file_type::not_found;
  if (!missing && (ec || !fs::is_regular_file(st))) return std::nullopt;
  std::optional<std::string> bytes;
  if (!missing) {
    auto read = read_file_with(calls, *resolved);
    if (!read) return std::nullopt;
    bytes = std::move(*read);
  }

  const uint64_t n = reserve_checkpoint_number(root, key);
  const ReleaseNumber release{root, key, n};
  const fs::path folder = checkpoint_files_dir(root, key, n);
  if (bytes) {
    const fs::path target = folder / *rel;
    fs::create_directories(target.parent_path(), ec);
    if (ec || !write_atomic(target, *bytes)) return std::nullopt;
    // The copy keeps the file's mode for the undo (readable by its owner, to be read back).
    const auto mode = static_cast<unsigned>(st.permissions() & fs::perms::mask) | S_IRUSR;
    if (::chmod(target.c_str(), mode) != 0) return std::nullopt;
  } else {
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) return std::nullopt;
  }

  Checkpoint record;
  record.n = n;
  record.t_ms = now_ms();
  record.tool = std::string(tool);
  record.label = fmt::format(kExactLabel, tool, *rel);
  record.files = {FileState{*rel, bytes ? "backed" : "absent", ""}};
  record.kind = "exact";
  if (!append_checkpoint_index(root, key, record)) return std::nullopt;
  return record;
}

}  // namespace velmo
