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
#include "core/crash_points.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/path_guard.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoBackup = "这一步没能留下备份";
constexpr std::string_view kUnreadableCopy = "备份读不出来（{}）：{}";
// A file that could not be put back, named, with why.
constexpr std::string_view kNotPutBack = "{}：{}";

constexpr std::string_view kUndoDone = "已退回第 {} 步之前（恢复了 {} 处文件）";
constexpr std::string_view kNotUndoneTail = "。⚠️ 其中 {} 个文件**没有撤销** —— {}，需要你自己确认那几个文件。";
constexpr std::string_view kKeptForRetry = "这几个文件的检查点还留着，处理好之后再撤销一次就能放回去。";
constexpr std::string_view kCutUndoFinished = "上次退回第 {} 步之前的撤销没做完就中断了，刚才已经补完（恢复了 {} 处文件）";
constexpr std::string_view kCutUndoFailed = "上次退回第 {} 步之前的撤销没做完就中断了，补做时出错：{}。可以再撤销一次。";

// The mark of an undo under way, in the session's folder: {"n","workspace"}. Written before the
// first file is put back and removed once the index is rewritten; one found at a session's start
// belongs to an undo cut short, which is then done again.
constexpr const char* kUndoMark = "undo.json";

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

// The undo body; the caller holds the key's lock. The mark, written before the first file is put
// back, tells a later start that the undo was cut short; an undo that cannot write it (a full disk)
// still goes ahead.
std::expected<RestoreReport, std::string> restore_locked(const fs::path& root, std::string_view key,
                                                         const fs::path& workspace, uint64_t n) {
  if (!undoable_key(key)) return std::unexpected(not_found(n));
  const std::vector<Checkpoint> all = read_checkpoint_index(root, key);
  std::vector<const Checkpoint*> undone;
  for (const auto& c : all)
    if (c.n >= n) undone.push_back(&c);
  if (undone.empty()) return std::unexpected(not_found(n));
  (void)write_atomic(checkpoint_session_dir(root, key) / kUndoMark,
                     dump_compact(Json{{"n", n}, {"workspace", workspace.string()}}));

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
      crash_point("undo-put-back");
      if (!r) {
        failed[{f.rel, f.raw}] = std::move(r.error());
        continue;
      }
      if (*r) ++report.restored;
      failed.erase({f.rel, f.raw});
    }
  }

  // A file that could not be put back keeps its entry in the step whose copy it still needs (the
  // oldest undone step naming it), so the same undo can be asked again once the obstacle is gone.
  std::string text;
  for (const auto& c : all)
    if (c.n < n) text += serialize_checkpoint(c) + "\n";
  std::set<std::pair<std::string, std::string>> placed;
  for (const Checkpoint* c : undone) {
    Checkpoint kept = *c;
    kept.files.clear();
    kept.note.clear();
    for (const auto& f : c->files) {
      const std::pair<std::string, std::string> id{f.rel, f.raw};
      if (failed.contains(id) && placed.insert(id).second) kept.files.push_back(f);
    }
    if (kept.files.empty()) continue;
    report.kept += kept.files.size();
    text += serialize_checkpoint(kept) + "\n";
  }
  for (auto& [rel, reason] : failed) reasons.emplace(rel, std::move(reason));
  for (auto& [rel, reason] : reasons) report.reasons.push_back(std::move(reason));
  report.not_undone = report.reasons.size();

  auto w = write_atomic(checkpoint_session_dir(root, key) / kCheckpointIndexFile, text);
  forget_checkpoint_index_memo(root, key);
  if (!w) return std::unexpected(w.error());
  std::error_code ec;
  fs::remove(checkpoint_session_dir(root, key) / kUndoMark, ec);
  return report;
}

// The undo body after the held records are written (so the undo sees every step).
std::expected<RestoreReport, std::string> restore_with_held(const fs::path& root, std::string_view key,
                                                         const fs::path& workspace, uint64_t n) {
  if (!undoable_key(key)) return std::unexpected(not_found(n));
  (void)flush_held_checkpoints_locked(root, key);
  return restore_locked(root, key, workspace, n);
}

std::string undo_tail(const RestoreReport& r) {
  std::string tail = fmt::format(kNotUndoneTail, r.not_undone, undo_message(r.reasons));
  if (r.kept > 0) tail += kKeptForRetry;
  return tail;
}

}  // namespace

std::expected<RestoreReport, std::string> restore_checkpoint(const fs::path& root, std::string_view key,
                                                             const fs::path& workspace, uint64_t n) {
  if (!undoable_key(key)) return std::unexpected(not_found(n));
  std::lock_guard hold(checkpoint_key_lock(key));
  return restore_with_held(root, key, workspace, n);
}

std::optional<std::string> finish_cut_undo(const fs::path& root, std::string_view key) {
  if (!undoable_key(key)) return std::nullopt;
  std::lock_guard hold(checkpoint_key_lock(key));
  const fs::path mark = checkpoint_session_dir(root, key) / kUndoMark;
  auto bytes = read_file(mark);
  if (!bytes) return std::nullopt;
  auto m = parse_json_strict(*bytes);
  std::error_code ec;
  if (!m || !m->is_object() || !(*m)["n"].is_number_unsigned() || !(*m)["workspace"].is_string()) {
    fs::remove(mark, ec);
    return std::nullopt;
  }
  const uint64_t n = (*m)["n"].get<uint64_t>();
  const fs::path workspace = (*m)["workspace"].get<std::string>();
  bool any = false;
  for (const Checkpoint& c : read_checkpoint_index(root, key)) any = any || c.n >= n;
  if (!any) {  // cut after the index was rewritten: nothing is left to do
    fs::remove(mark, ec);
    return std::nullopt;
  }
  auto r = restore_with_held(root, key, workspace, n);
  if (!r) return fmt::format(kCutUndoFailed, n, r.error());
  std::string text = fmt::format(kCutUndoFinished, n, r->restored);
  if (r->not_undone > 0) text += undo_tail(*r);
  return text;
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
    std::string text = fmt::format(kUndoDone, *n, r->restored);
    if (r->not_undone > 0) text += undo_tail(*r);
    return text;
  }
  if (!undoable_key(key)) return std::unexpected("这个会话还没有可撤销的改动");
  std::lock_guard hold(checkpoint_key_lock(key));
  (void)flush_held_checkpoints_locked(root, key);
  const std::vector<Checkpoint> all = read_checkpoint_index(root, key);
  if (all.empty()) return std::unexpected("这个会话还没有可撤销的改动");
  const Checkpoint last = all.back();
  auto r = restore_with_held(root, key, workspace, last.n);
  if (!r) return std::unexpected(r.error());
  std::string text = fmt::format("已撤销到第 {} 步之前（{}）", last.n, last.label);
  if (r->not_undone > 0) text += undo_tail(*r);
  return text;
}

}  // namespace velmo
