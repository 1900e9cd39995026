#include "checkpoint/recovery.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "checkpoint/copies.h"
#include "checkpoint/index.h"
#include "checkpoint/marks.h"
#include "checkpoint/step.h"
#include "checkpoint/undo.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/json.h"
#include "history/log_store.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStepMarkEnding = ".step";
constexpr std::string_view kInterruptedLabel = "{}（改了 {} 个文件）";
constexpr std::string_view kInterruptedRecorded =
    "上次第 {} 步（{}）没做完就中断了，已按留下的备份记成检查点（{} 个文件和备份不一样），需要时可以撤销。";
constexpr std::string_view kInterruptedNotRecorded = "上次第 {} 步（{}）没做完就中断了，它的检查点现在写不进去：{}";
constexpr std::string_view kInterruptedUnrecorded =
    "上次第 {} 步（{}）没做完就中断了；当时没能留下备份，它改了什么没有记下来，需要的话请自己看一下工作区。";
constexpr std::string_view kInterruptedUnchanged = "上次第 {} 步（{}）没做完就中断了，中断之前它没有改动文件。";

// The step numbers of the running marks in the session's "files" folder, in ascending order.
std::vector<uint64_t> marked_steps(const fs::path& files) {
  std::vector<uint64_t> out;
  std::error_code ec;
  for (fs::directory_iterator it(files, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kStepMarkEnding)) continue;
    const std::string digits = name.substr(0, name.size() - kStepMarkEnding.size());
    if (digits.empty() || digits.size() > 19 || !std::all_of(digits.begin(), digits.end(), [](char c) {
          return c >= '0' && c <= '9';
        }))
      continue;
    out.push_back(std::stoull(digits));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the workspace file still holds exactly the kept copy's bytes.
bool same_as_copy(const fs::path& file, const fs::path& copy) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto now = read_file(file);
  auto kept = read_kept_copy(copy);
  return now && kept && now->size() == kept->bytes.size() && *now == kept->bytes;
}

// What a cut step did before the cut: its entries, and the files changed after the cut (rels shown).
struct CutStep {
  std::vector<FileState> files;
  std::vector<std::string> after_cut;
  bool any_copy = false;  // the step had kept a copy of something
};

// The rels a mark's "before" names (files there before the step that have no copy); nothing when
// the mark does not say.
std::optional<std::set<std::string>> uncopied_before(const Json& mark) {
  auto it = mark.find("before");
  if (it == mark.end() || !it->is_string()) return std::nullopt;
  auto bytes = base64_decode(it->get<std::string>());
  if (!bytes) return std::nullopt;
  std::set<std::string> out;
  for (size_t start = 0; start < bytes->size();) {
    const size_t end = bytes->find('\0', start);
    if (end == std::string::npos) break;
    out.emplace(bytes->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The entries of a cut step, judged against the mark's last refresh: each kept copy whose file now
// differs ("changed") or is gone ("gone"), and each file the step created ("absent", "new") when the
// mark names what was there before; the copies of files that did not change are dropped. A file
// changed after the cut (or gone from a folder changed after it) is left out and named.
CutStep compare_with_cut(const fs::path& folder, const fs::path& workspace, const timespec& refreshed,
                         const std::optional<std::set<std::string>>& before) {
  CutStep out;
  std::set<std::string> copied;
  std::vector<fs::path> unchanged;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    const std::string rel = it->path().lexically_relative(folder).generic_string();
    copied.insert(rel);
    const fs::path file = workspace / rel;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      struct stat dir {};
      if (errno != ENOENT) continue;
      if (::lstat(file.parent_path().c_str(), &dir) == 0 && changed_after(dir, refreshed))
        out.after_cut.push_back(file_state_for(rel, "", "").rel);
      else
        out.files.push_back(file_state_for(rel, "backed", "gone"));
    } else if (same_as_copy(file, it->path())) {
      unchanged.push_back(it->path());
    } else if (changed_after(st, refreshed)) {
      out.after_cut.push_back(file_state_for(rel, "", "").rel);
    } else {
      out.files.push_back(file_state_for(rel, "backed", "changed"));
    }
  }
  if (before) {
    for (const auto& [rel, stamp] : scan_workspace_for_checkpoint(workspace)) {
      if (copied.contains(rel) || before->contains(rel)) continue;
      struct stat st {};
      if (::lstat((workspace / rel).c_str(), &st) != 0) continue;
      if (changed_after(st, refreshed))
        out.after_cut.push_back(file_state_for(rel, "", "").rel);
      else
        out.files.push_back(file_state_for(rel, "absent", "new"));
    }
  }
  for (const fs::path& p : unchanged) fs::remove(p, ec);
  out.any_copy = !copied.empty();
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const FileState& a, const FileState& b) { return a.rel < b.rel; });
  std::sort(out.after_cut.begin(), out.after_cut.end());
  return out;
}

// Records one cut wide step from its mark (`text`, its file or the room's) and its copies; its notice,
// when there is something to say.
void recover_cut_step(const fs::path& root, std::string_view key, uint64_t n, const fs::path& mark,
                      const std::optional<std::string>& text, std::vector<std::string>& notices) {
  std::optional<Json> json;
  if (text)
    if (auto parsed = parse_json_strict(*text); parsed && parsed->is_object()) json = std::move(*parsed);
  const auto refreshed = mark_refresh_time(mark);
  if (!json || json_string_member(*json, "workspace").empty() || !refreshed) {  // nothing to go by
    remove_step_mark(root, key, n);
    return;
  }
  const std::string tool = json_string_member(*json, "tool");
  const std::string title = json_string_member(*json, "label");
  const fs::path folder = checkpoint_files_dir(root, key, n);
  const auto before = uncopied_before(*json);
  CutStep cut = compare_with_cut(folder, json_string_member(*json, "workspace"), *refreshed, before);
  const std::string after_cut = cut.after_cut.empty() ? "" : fmt::format(kChangedAfterCut, name_files(cut.after_cut)) + "。";
  if (cut.files.empty()) {  // nothing it changed is left to undo
    std::error_code gone;
    fs::remove_all(folder, gone);
    remove_step_mark(root, key, n);
    if (!cut.any_copy && !before)
      notices.push_back(fmt::format(kInterruptedUnrecorded, n, title));
    else if (!after_cut.empty())
      notices.push_back(fmt::format(kInterruptedUnchanged, n, title) + after_cut);
    return;
  }
  Checkpoint record;
  record.n = n;
  record.t_ms = static_cast<uint64_t>(std::max<int64_t>(unix_ms(), 0));
  record.tool = tool;
  record.label = fmt::format(kInterruptedLabel, title, cut.files.size());
  record.files = std::move(cut.files);
  record.kind = "wide";
  record.note = std::string(kInterruptedStepNote);
  auto inserted = insert_checkpoint_index(root, key, record);
  if (!inserted) {
    notices.push_back(fmt::format(kInterruptedNotRecorded, n, title, inserted.error()));
    return;
  }
  if (!*inserted) {  // recorded meanwhile after all
    remove_step_mark(root, key, n);
    return;
  }
  notices.push_back(fmt::format(kInterruptedRecorded, n, title, record.files.size()) + after_cut);
}

// Records the session's cut wide steps, by their mark files and the mark in the key's room; one
// notice each. A step this process runs, or whose record it holds, is not cut.
void recover_cut_steps(const fs::path& root, std::string_view key, std::vector<std::string>& notices) {
  for (const uint64_t n : marked_steps(checkpoint_session_dir(root, key) / "files")) {
    const fs::path mark = checkpoint_step_mark(root, key, n);
    if (is_mark_running(mark) || is_checkpoint_held(root, key, n)) continue;
    auto text = read_file(mark);
    recover_cut_step(root, key, n, mark, text ? std::optional<std::string>(std::move(*text)) : std::nullopt, notices);
  }
  const fs::path room = checkpoint_reserved_mark(root, key);
  const auto kept = read_reserved_mark(root, key);
  if (!kept || is_mark_running(room)) return;
  auto parsed = parse_json_strict(*kept);
  if (!parsed || !parsed->is_object() || !(*parsed)["n"].is_number_unsigned()) {
    (void)write_reserved_mark(root, key, "");
    return;
  }
  const uint64_t n = (*parsed)["n"].get<uint64_t>();
  if (is_checkpoint_held(root, key, n)) return;
  recover_cut_step(root, key, n, room, kept, notices);
}

std::vector<std::string> recover_locked(const fs::path& root, std::string_view key) {
  std::vector<std::string> notices;
  if (auto undo = finish_cut_undo(root, key)) notices.push_back(std::move(*undo));
  // Records still held by this process (a session resumed while the disk is full) stay its own.
  (void)flush_held_checkpoints(root, key);
  recover_cut_steps(root, key, notices);
  return notices;
}

std::vector<std::string> read_kept_notices(const fs::path& file) {
  std::vector<std::string> out;
  auto text = read_file(file);
  if (!text) return out;
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_array()) return out;
  for (const Json& t : *parsed)
    if (t.is_string()) out.push_back(t.get<std::string>());
  return out;
}

}  // namespace

std::vector<std::string> recover_checkpoints(const fs::path& root, std::string_view key) {
  if (!is_valid_session_key(key)) return {};
  std::lock_guard one(checkpoint_recovery_lock(key));
  const fs::path kept = checkpoint_session_dir(root, key) / kRecoveryNoticesFile;
  std::vector<std::string> notices = read_kept_notices(kept);
  std::error_code ec;
  fs::remove(kept, ec);
  for (std::string& text : recover_locked(root, key)) notices.push_back(std::move(text));
  return notices;
}

std::vector<std::string> recover_all_checkpoints(const fs::path& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string key = it->path().filename().string();
    if (!is_valid_session_key(key)) continue;
    std::error_code sec;
    const bool undo = fs::exists(it->path() / "undo.json", sec);
    if (!undo && marked_steps(it->path() / "files").empty() && !read_reserved_mark(root, key)) continue;
    std::lock_guard one(checkpoint_recovery_lock(key));
    std::vector<std::string> found = recover_locked(root, key);
    if (found.empty()) continue;
    const fs::path kept = it->path() / kRecoveryNoticesFile;
    Json all = Json::array();
    for (std::string& text : read_kept_notices(kept)) all.push_back(std::move(text));
    for (const std::string& text : found) {
      all.push_back(text);
      lines.push_back(fmt::format("{}：{}", key, text));
    }
    (void)write_atomic(kept, dump_compact(all));
  }
  return lines;
}

}  // namespace velmo
