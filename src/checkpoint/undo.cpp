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
#include "checkpoint/marks.h"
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
constexpr std::string_view kCutUndoLeft =
    "上次退回第 {} 步之前的撤销没做完就中断了；之后又记了新的步骤，没有再补做，免得把后来的改动退回去。需要的话请自己再撤销一次。";
constexpr std::string_view kIndexNotRewritten = "撤销没能做完：检查点记录写不进去（{}）";
constexpr std::string_view kNotPutBackNamed = "；没有放回去的文件：{}";
constexpr std::string_view kPutBackCount = "；已经放回 {} 处文件，检查点记录还是撤销前的样子";

// The mark of an undo under way, in the session's folder: {"n","last","workspace"}, "last" the
// newest step number when the undo began. Written before the first file is put back, refreshed
// while the undo runs and removed when it returns, whatever its outcome; one found at a start
// belongs to an undo cut short by the process's end.
constexpr const char* kUndoMark = "undo.json";

// The mark for as long as the undo runs, removed at every return; `running`: known as running and
// refreshed meanwhile (the mark of a cut undo being finished keeps the cut's time instead).
class UndoMark {
 public:
  UndoMark(const fs::path& path, bool running) : path_(path) {
    if (running) running_ = RunningMark(path);
  }
  ~UndoMark() {
    std::error_code ec;
    fs::remove(path_, ec);
    running_.release();
  }
  UndoMark(const UndoMark&) = delete;
  UndoMark& operator=(const UndoMark&) = delete;
  void refresh() const { running_.refresh(); }

 private:
  fs::path path_;
  RunningMark running_;
};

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

// A cut undo being finished: the cut's time (its mark's last refresh). A file changed after it is
// left as it is and named, unless it already holds what one of the undone steps kept of it (then
// the cut undo itself wrote it).
struct CutUndo {
  timespec refreshed{};
};

// Whether putting back the file would take back a change made after the cut. `entries`: the file's
// entries among the undone steps, with their steps.
bool changed_after_cut(const fs::path& root, std::string_view key, const fs::path& target,
                       const std::vector<std::pair<const Checkpoint*, const FileState*>>& entries,
                       const CutUndo& cut) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    // Gone: when its folder changed after the cut, it may have been removed since.
    struct stat dir {};
    return ::lstat(target.parent_path().c_str(), &dir) == 0 && changed_after(dir, cut.refreshed) &&
           std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.second->state == "backed"; });
  }
  if (!changed_after(st, cut.refreshed)) return false;
  if (!S_ISREG(st.st_mode)) return true;
  auto now = read_file(target);
  if (!now) return true;
  for (const auto& [c, f] : entries) {
    if (f->state != "backed") continue;
    auto kept = read_kept_copy(checkpoint_files_dir(root, key, c->n) / std::string(f->on_disk()));
    if (kept && kept->bytes == *now) return false;
  }
  return true;
}

// The newest step number recorded or held for the key.
uint64_t newest_step(const fs::path& root, std::string_view key, const std::vector<Checkpoint>& all) {
  uint64_t newest = held_checkpoint_newest(root, key);
  for (const auto& c : all) newest = std::max(newest, c.n);
  return newest;
}

// The undo body; the caller holds the key's lock. The mark, written before the first file is put
// back, tells a later start that the undo was cut short; an undo that cannot write it (a full disk)
// still goes ahead. Finishing a cut undo (`cut`), the cut undo's mark stands as it is until the end.
std::expected<RestoreReport, std::string> restore_locked(const fs::path& root, std::string_view key,
                                                         const fs::path& workspace, uint64_t n,
                                                         const CutUndo* cut = nullptr) {
  if (!undoable_key(key)) return std::unexpected(not_found(n));
  const std::vector<Checkpoint> all = read_checkpoint_index(root, key);
  std::vector<const Checkpoint*> undone;
  for (const auto& c : all)
    if (c.n >= n) undone.push_back(&c);
  if (undone.empty()) return std::unexpected(not_found(n));
  const fs::path mark_path = checkpoint_session_dir(root, key) / kUndoMark;
  if (!cut)
    (void)write_atomic(mark_path, dump_compact(Json{{"n", n},
                                                    {"last", newest_step(root, key, all)},
                                                    {"workspace", workspace.string()}}));
  const UndoMark mark(mark_path, cut == nullptr);

  // Each file is judged by its earliest appearance among the undone steps. Reasons go in the order
  // of the rels as shown; files whose names show alike stay apart by their bytes.
  RestoreReport report;
  std::map<std::string, std::vector<std::pair<const Checkpoint*, const FileState*>>> entries;
  std::map<std::pair<std::string, std::string>, std::string> reasons;
  for (const Checkpoint* c : undone) {
    for (const auto& f : c->files) {
      auto& seen = entries[std::string(f.on_disk())];
      seen.emplace_back(c, &f);
      if (seen.size() > 1) continue;
      const bool kept = f.state == "backed" || f.state == "absent";
      const auto target = target_of(workspace, f);
      if (!kept || !target) {
        reasons.emplace(std::pair{f.rel, f.raw}, reason_of(*c));
      } else if (escapes_through_link(workspace, *target)) {
        reasons.emplace(std::pair{f.rel, f.raw}, fmt::format("{} 经符号链接指向工作目录外", f.rel));
      }
    }
  }
  // Finishing a cut undo: the files changed since the cut stay as they are, and their entries go.
  std::set<std::string> after_cut;
  if (cut) {
    for (const auto& [on_disk, list] : entries) {
      const auto target = target_of(workspace, *list.front().second);
      if (target && changed_after_cut(root, key, *target, list, *cut)) {
        after_cut.insert(on_disk);
        report.after_cut.push_back(list.front().second->rel);
      }
    }
    std::sort(report.after_cut.begin(), report.after_cut.end());
  }

  // Newest step first, so a file ends with the content of the oldest undone step that recorded it.
  // A file that cannot be put back does not stop the others; what counts for it is the last (the
  // oldest step's) attempt.
  std::map<std::pair<std::string, std::string>, std::string> failed;
  for (auto it = undone.rbegin(); it != undone.rend(); ++it) {
    for (const auto& f : (*it)->files) {
      if (after_cut.contains(std::string(f.on_disk()))) continue;
      auto r = put_back(root, key, workspace, **it, f);
      mark.refresh();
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
  std::vector<std::string> not_put_back;
  for (const auto& [id, reason] : failed) not_put_back.push_back(id.first);
  for (auto& [rel, reason] : failed) reasons.emplace(rel, std::move(reason));
  for (auto& [rel, reason] : reasons) report.reasons.push_back(std::move(reason));
  report.not_undone = report.reasons.size();

  auto w = write_atomic(checkpoint_session_dir(root, key) / kCheckpointIndexFile, text);
  forget_checkpoint_index_memo(root, key);
  if (!w) {
    // Nothing of the index changed: the same undo can be asked again. Said with what it did.
    std::string error = fmt::format(kIndexNotRewritten, w.error());
    if (!not_put_back.empty()) error += fmt::format(kNotPutBackNamed, name_files(not_put_back));
    if (report.restored > 0) error += fmt::format(kPutBackCount, report.restored);
    return std::unexpected(std::move(error));
  }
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
  if (is_mark_running(mark)) return std::nullopt;
  auto bytes = read_file(mark);
  if (!bytes) return std::nullopt;
  auto m = parse_json_strict(*bytes);
  const auto refreshed = mark_refresh_time(mark);
  std::error_code ec;
  if (!m || !m->is_object() || !(*m)["n"].is_number_unsigned() || !(*m)["workspace"].is_string() || !refreshed) {
    fs::remove(mark, ec);
    return std::nullopt;
  }
  const uint64_t n = (*m)["n"].get<uint64_t>();
  const fs::path workspace = (*m)["workspace"].get<std::string>();
  (void)flush_held_checkpoints_locked(root, key);
  const std::vector<Checkpoint> all = read_checkpoint_index(root, key);
  if (std::none_of(all.begin(), all.end(), [n](const Checkpoint& c) { return c.n >= n; })) {
    // Cut after the index was rewritten: nothing is left to do.
    fs::remove(mark, ec);
    return std::nullopt;
  }
  // A step recorded after the undo began (or a mark that does not say) may have changed what the
  // undo would put back: the rest is the user's to decide.
  const Json& last = (*m)["last"];
  if (!last.is_number_unsigned() || newest_step(root, key, all) > last.get<uint64_t>()) {
    fs::remove(mark, ec);
    return fmt::format(kCutUndoLeft, n);
  }
  const CutUndo cut{*refreshed};
  auto r = restore_locked(root, key, workspace, n, &cut);
  if (!r) return fmt::format(kCutUndoFailed, n, r.error());
  std::string text = fmt::format(kCutUndoFinished, n, r->restored);
  if (!r->after_cut.empty()) text += "；" + fmt::format(kChangedAfterCut, name_files(r->after_cut));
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
