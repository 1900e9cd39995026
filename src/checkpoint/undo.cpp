#include "checkpoint/undo.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <map>
#include <set>
#include <sys/stat.h>

#include <fmt/format.h>

#include "checkpoint/copies.h"
#include "checkpoint/index.h"
#include "core/fs.h"
#include "core/path_guard.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoBackup = "这一步没能留下备份";
constexpr std::string_view kUnreadableCopy = "备份读不出来（{}）：{}";
// A file that could not be put back, named, with why.
constexpr std::string_view kNotPutBack = "{}：{}";

std::string not_found(uint64_t n) { return fmt::format("找不到第 {} 步的检查点", n); }

std::string reason_of(const Checkpoint& c) { return c.note.empty() ? std::string(kNoBackup) : c.note; }

// Whether putting the file back would write or delete through a link leading out of the workspace.
bool escapes_through_link(const fs::path& workspace, const fs::path& target) {
  return !check_link_escape(workspace, target.parent_path());
}

// Where an entry's file lies in the workspace: the path of its own bytes, folded lexically; nothing
// when that leaves the workspace folder or is the folder itself.
std::optional<fs::path> target_of(const fs::path& workspace, const FileState& f) {
  const fs::path joined = workspace / std::string(f.on_disk());
  if (!normalize_path(workspace, joined)) return std::nullopt;
  return workspace / fs::path(std::string(f.on_disk())).lexically_normal();
}

// Puts one entry back. Entries whose path leaves the workspace, and entries without kept content,
// are left alone (they were counted when judged). Answers whether a file was written or deleted,
// or why the entry could not be put back
// (the reason shown for the file).
std::expected<bool, std::string> put_back(const fs::path& root, std::string_view key, const fs::path& workspace,
                                          const Checkpoint& c, const FileState& f) {
  const auto target = target_of(workspace, f);
  if (!target) return false;
  if (escapes_through_link(workspace, *target)) return false;
  if (f.state == "backed") {
    const fs::path copy = checkpoint_files_dir(root, key, c.n) / std::string(f.on_disk());
    auto kept = read_kept_copy(copy);
    if (!kept) return std::unexpected(fmt::format(kUnreadableCopy, copy.string(), kept.error()));
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) return std::unexpected(fmt::format(kNotPutBack, f.rel, os_error_text(ec)));
    if (auto w = put_file_back(*target, kept->bytes, kept->mode); !w)
      return std::unexpected(fmt::format(kNotPutBack, f.rel, w.error()));
    return true;
  }
  if (f.state == "absent") {
    struct stat st {};
    if (::lstat(target->c_str(), &st) != 0) return false;
    if (::unlink(target->c_str()) != 0)  // a link goes as a link
      return std::unexpected(fmt::format(kNotPutBack, f.rel, os_error_text(errno)));
    return true;
  }
  return false;
}

// Keys whose steps the window may undo: no path is ever built from any other text.
bool undoable_key(std::string_view key) { return is_valid_checkpoint_key(key) && !is_eval_checkpoint_key(key); }

// The undo body; the caller holds the key's lock.
std::expected<RestoreReport, std::string> restore_locked(const fs::path& root, std::string_view key,
                                                         const fs::path& workspace, uint64_t n) {
  if (!undoable_key(key)) return std::unexpected(not_found(n));
  const std::vector<Checkpoint> all = read_checkpoint_index(root, key);
  std::vector<const Checkpoint*> undone;
  for (const auto& c : all)
    if (c.n >= n) undone.push_back(&c);
  if (undone.empty()) return std::unexpected(not_found(n));

  // Each file is judged by its earliest appearance among the undone steps. Reasons go in the order
  // of the rels as shown; files whose names show alike stay apart by their bytes.
  RestoreReport report;
  std::set<std::string> judged;
  std::map<std::pair<std::string, std::string>, std::string> reasons;
  for (const Checkpoint* c : undone) {
    for (const auto& f : c->files) {
      if (!judged.emplace(f.on_disk()).second) continue;
      const bool kept = f.state == "backed" || f.state == "absent";
      const auto target = target_of(workspace, f);
      if (!kept || !target) {
        reasons.emplace(std::pair{f.rel, f.raw}, reason_of(*c));
      } else if (escapes_through_link(workspace, *target)) {
        reasons.emplace(std::pair{f.rel, f.raw}, fmt::format("{} 经符号链接指向工作目录外", f.rel));
      }
    }
  }

  // Newest step first, so a file ends with the content of the oldest undone step that recorded it.
  // A file that cannot be put back does not stop the others; what counts for it is the last (the
  // oldest step's) attempt.
  std::map<std::pair<std::string, std::string>, std::string> failed;
  for (auto it = undone.rbegin(); it != undone.rend(); ++it) {
    for (const auto& f : (*it)->files) {
      auto r = put_back(root, key, workspace, **it, f);
      if (!r) {
        failed[{f.rel, f.raw}] = std::move(r.error());
        continue;
      }
      if (*r) ++report.restored;
      failed.erase({f.rel, f.raw});
    }
  }
  for (auto& [rel, reason] : failed) reasons.emplace(rel, std::move(reason));
  for (auto& [rel, reason] : reasons) report.reasons.push_back(std::move(reason));
  report.not_undone = report.reasons.size();

  std::string text;
  for (const auto& c : all)
    if (c.n < n) text += serialize_checkpoint(c) + "\n";
  auto w = write_atomic(checkpoint_session_dir(root, key) / kCheckpointIndexFile, text);
  forget_checkpoint_index_memo(root, key);
  if (!w) return std::unexpected(w.error());
  return report;
}

}  // namespace

std::expected<RestoreReport, std::string> restore_checkpoint(const fs::path& root, std::string_view key,
                                                             const fs::path& workspace, uint64_t n) {
  if (!undoable_key(key)) return std::unexpected(not_found(n));
  std::lock_guard hold(checkpoint_key_lock(key));
  return restore_locked(root, key, workspace, n);
}

std::string undo_message(const std::vector<std::string>& reasons) {
  if (reasons.empty()) return kNoBackup;
  std::vector<std::string> taken;
  for (const auto& r : reasons) {
    if (std::find(taken.begin(), taken.end(), r) != taken.end()) continue;
    taken.push_back(r);
    if (taken.size() == 3) break;
  }
  std::string out;
  for (size_t i = 0; i < taken.size(); ++i) out += (i ? "；" : "") + taken[i];
  return out;
}

std::expected<std::string, std::string> checkpoint_undo(const fs::path& root, std::string_view key,
                                                        const fs::path& workspace, std::optional<uint64_t> n) {
  if (n) {
    auto r = restore_checkpoint(root, key, workspace, *n);
    if (!r) return std::unexpected(r.error());
    if (r->not_undone == 0) return fmt::format("已退回第 {} 步之前（恢复了 {} 处文件）", *n, r->restored);
    return fmt::format("已退回第 {} 步之前（恢复了 {} 处文件）。⚠️ 其中 {} 个文件**没有撤销** —— {}，需要你自己确认那几个文件。",
                       *n, r->restored, r->not_undone, undo_message(r->reasons));
  }
  if (!undoable_key(key)) return std::unexpected("这个会话还没有可撤销的改动");
  std::lock_guard hold(checkpoint_key_lock(key));
  const std::vector<Checkpoint> all = read_checkpoint_index(root, key);
  if (all.empty()) return std::unexpected("这个会话还没有可撤销的改动");
  const Checkpoint& last = all.back();
  auto r = restore_locked(root, key, workspace, last.n);
  if (!r) return std::unexpected(r.error());
  if (r->not_undone == 0) return fmt::format("已撤销到第 {} 步之前（{}）", last.n, last.label);
  return fmt::format("已撤销到第 {} 步之前（{}）。⚠️ 其中 {} 个文件**没有撤销** —— {}，需要你自己确认那几个文件。",
                     last.n, last.label, r->not_undone, undo_message(r->reasons));
}

}  // namespace velmo
