#include "checkpoint/recovery.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

#include "checkpoint/index.h"
#include "checkpoint/undo.h"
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
  auto kept = read_file(copy);
  return now && kept && *now == *kept;
}

// The entries of a cut step: each kept copy whose file now differs ("changed") or is gone ("gone");
// the copies of files that did not change are dropped.
std::vector<FileState> compare_copies(const fs::path& folder, const fs::path& workspace) {
  std::vector<FileState> files;
  std::vector<fs::path> unchanged;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    const std::string rel = it->path().lexically_relative(folder).generic_string();
    const fs::path file = workspace / rel;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
      files.push_back(file_state_for(rel, "backed", "gone"));
    } else if (!same_as_copy(file, it->path())) {
      files.push_back(file_state_for(rel, "backed", "changed"));
    } else {
      unchanged.push_back(it->path());
    }
  }
  for (const fs::path& p : unchanged) fs::remove(p, ec);
  std::stable_sort(files.begin(), files.end(), [](const FileState& a, const FileState& b) { return a.rel < b.rel; });
  return files;
}

}  // namespace

std::vector<std::string> recover_checkpoints(const fs::path& root, std::string_view key) {
  std::vector<std::string> notices;
  if (!is_valid_session_key(key)) return notices;
  if (auto undo = finish_cut_undo(root, key)) notices.push_back(std::move(*undo));

  // Records still held by this process (a session resumed while the disk is full) stay its own.
  (void)flush_held_checkpoints(root, key);
  const fs::path files_dir = checkpoint_session_dir(root, key) / "files";
  const std::vector<uint64_t> marked = marked_steps(files_dir);
  if (marked.empty()) return notices;
  std::set<uint64_t> recorded;
  for (const Checkpoint& c : read_checkpoint_index(root, key)) recorded.insert(c.n);
  for (const uint64_t n : marked) {
    if (is_checkpoint_held(root, key, n)) continue;
    const fs::path mark = checkpoint_step_mark(root, key, n);
    std::error_code ec;
    std::optional<Json> json;
    if (auto text = read_file(mark))
      if (auto parsed = parse_json_strict(*text); parsed && parsed->is_object()) json = std::move(*parsed);
    const bool readable = json && !json_string_member(*json, "workspace").empty();
    if (recorded.contains(n) || !readable) {  // recorded after all, or nothing to go by
      fs::remove(mark, ec);
      continue;
    }
    const std::string tool = json_string_member(*json, "tool");
    const std::string title = json_string_member(*json, "label");
    const fs::path folder = checkpoint_files_dir(root, key, n);
    std::vector<FileState> entries = compare_copies(folder, json_string_member(*json, "workspace"));
    if (entries.empty()) {  // every file it kept is as it was: nothing to undo
      fs::remove_all(folder, ec);
      fs::remove(mark, ec);
      continue;
    }
    Checkpoint record;
    record.n = n;
    record.t_ms = static_cast<uint64_t>(std::max<int64_t>(unix_ms(), 0));
    record.tool = tool;
    record.label = fmt::format(kInterruptedLabel, title, entries.size());
    record.files = std::move(entries);
    record.kind = "wide";
    record.note = std::string(kInterruptedStepNote);
    if (auto appended = append_checkpoint_index(root, key, record); !appended) {
      notices.push_back(fmt::format(kInterruptedNotRecorded, n, title, appended.error()));
      continue;
    }
    notices.push_back(fmt::format(kInterruptedRecorded, n, title, record.files.size()));
  }
  return notices;
}

}  // namespace velmo
