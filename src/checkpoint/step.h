#pragma once
// Step checkpoints. A wide step (a shell command, an MCP tool): the workspace is scanned and copied
// into the step's backup folder before the tool runs (only the files the call names when the
// workspace is too big), and after it the workspace is scanned again and a "wide" record lists what
// changed. An exact step (a file edit or write): its one file is copied and the "exact" record
// appended before the tool runs. Which tool takes which checkpoint is its record's in the tool table;
// the caller chooses. Nothing here stops a tool; a failure only weakens what can be undone later.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <memory>

#include "checkpoint/index.h"
#include "checkpoint/marks.h"
#include "core/fs.h"
#include "protocol/message.h"

namespace velmo {

inline constexpr uint64_t kStepLargeFileBytes = 134217728;  // 128 MiB; larger files are never copied
inline constexpr size_t kStepMaxFiles = 8000;
inline constexpr uint64_t kStepMaxBytes = 314572800;  // 300 MiB
inline constexpr uint64_t kMiB = 1048576;
inline constexpr size_t kStepMarkListBytes = 1048576;  // the most a running mark lists of files without copies

// "备份工作区时写盘失败（{copy}）：{system error}": the backup folder could not take a copy.
inline constexpr std::string_view kStepBackupWriteFailed = "备份工作区时写盘失败（{}）：{}";

// What a scan keeps of one file.
struct FileStamp {
  uint64_t size = 0;
  uint64_t mtime_ns = 0;  // last write, nanoseconds since 1970 (0 before)

  bool operator==(const FileStamp&) const = default;
};

// rel ("/"-separated, relative to the workspace, the names' own bytes whether UTF-8 or not) -> stamp,
// in byte order of rel. A record shows a rel that is not UTF-8 decoded (`file_state_for`). A sorted list: a
// scan of ten thousand files is one block instead of a tree node per file.
class WorkspaceScan {
 public:
  using value_type = std::pair<std::string, FileStamp>;
  using const_iterator = std::vector<value_type>::const_iterator;

  WorkspaceScan() = default;
  WorkspaceScan(std::initializer_list<value_type> items);  // any order; the first of equal rels stands

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator find(std::string_view rel) const;
  bool contains(std::string_view rel) const { return find(rel) != end(); }
  // The rel's stamp, added (zero) when it was not there.
  FileStamp& operator[](std::string_view rel);
  // Adds a rel that sorts after every rel already there (the scanner's order).
  void append_in_order(std::string_view rel, const FileStamp& stamp) { items_.emplace_back(rel, stamp); }
  void reserve(size_t n) { items_.reserve(n); }

  bool operator==(const WorkspaceScan&) const = default;

 private:
  std::vector<value_type> items_;
};

// What a wide step copied before its tool ran.
struct StepBackup {
  std::string note;                // why files may lack a copy; empty when nothing to say
  std::set<std::string> backed;    // rels copied into the step's backup folder
  uint64_t n = 0;                  // the step's number
  WorkspaceScan before;
  // The step's running mark while its tool runs (`mark_wide_step_running`); shared by the copies of
  // the backup, known as running until the last goes.
  std::shared_ptr<RunningMark> running{};
};

// Every regular file under the workspace, links and junctions neither followed nor recorded, the
// skipped folders (version control, dependency trees, build outputs, caches, profiles) never walked,
// and files with a skipped name or beginning in their path or a skipped ending left out. Never fails.
WorkspaceScan scan_workspace_for_checkpoint(const std::filesystem::path& workspace);

// How a wide backup copies: in full, or narrowed to the files the call names.
struct BackupPlan {
  bool narrowed = false;
  std::string narrowing_note;     // empty when in full
  std::set<std::string> large;    // rels over the large-file size
};
BackupPlan plan_step_backup(const WorkspaceScan& before);

// The backup before a wide step; nothing (and no disk access) for a key that is not a valid
// checkpoint key.
std::optional<StepBackup> backup_step_files(const std::filesystem::path& root, std::string_view key,
                                            const std::filesystem::path& workspace,
                                            const std::vector<std::string>& touches, std::string_view command);

// A path that a call names, as a rel inside the workspace; nothing for empty texts, options, texts
// with "$", "%", "*" or "?", and paths outside the workspace.
std::optional<std::string> resolve_touched_path(const std::filesystem::path& workspace, std::string_view text);

// The words of a shell command that a redirection or one of rm, mv, cp, ln, dd, tee, sed, touch,
// install, truncate may write to, in the order found.
std::vector<std::string> command_write_targets(std::string_view command);

namespace step_words {
// Shell words for the write-target search: quotes removed, "\" escapes, and operator runs such as
// "&&", ">>", "2>" ... split off as words of their own.
std::vector<std::string> split_shell_words(std::string_view text);
}  // namespace step_words

// What a backup copied: the rels copied, and the files that could not be read (rel, system error),
// which are left without a copy.
struct StepCopies {
  std::set<std::string> copied;
  std::vector<std::pair<std::string, std::string>> unread;
};

// Copies each listed workspace file, with its mode, into `folder` under its rel (the folder is
// created, even for an empty list). A file that cannot be read is passed over; the first failure to
// write deletes the folder and answers kStepBackupWriteFailed with the copy's path and the system's
// error text.
[[nodiscard]] std::expected<StepCopies, std::string> write_step_backups(
                  const std::filesystem::path& folder, const std::filesystem::path& workspace,
                  const std::vector<std::pair<std::string, FileStamp>>& list);

// Just before a wide step's tool runs (after its backup): the step's running mark
// {"n","tool","label","workspace","before"}, so that a step cut short by the process's end is found
// at the next start with the copies it left; "before" (base64 of the rels joined by NUL bytes) names
// the files that were there and have no copy, so that the files the step created can be told (left
// out past kStepMarkListBytes). The mark is known as running and refreshed while the step runs. A
// mark that a full disk refuses goes, without its list, into the room the key keeps for it
// (`write_reserved_mark`); one that fits nowhere is passed over.
void mark_wide_step_running(const std::filesystem::path& root, std::string_view key,
                            const std::filesystem::path& workspace, std::string_view tool, std::string_view title,
                            StepBackup& backup);

// After the tool ran (or ended otherwise): refreshes the mark (what changed until now is the
// step's), compares, appends the "wide" record labelled "{title}（改了 {} 个文件）" and trims the
// backup folder to the copies of changed files. Nothing when no file changed (the backup folder and
// the running mark are then deleted). A record whose append failed is held (`hold_checkpoint`) and
// still answered, with the failure text in `held`. The step is no longer known as running after.
std::optional<Checkpoint> complete_step_checkpoint(const std::filesystem::path& root, std::string_view key,
                                                   const std::filesystem::path& workspace, std::string_view tool,
                                                   std::string_view title, const StepBackup& backup,
                                                   std::string* held = nullptr);

// Before an exact step: copies the file named by the input's "path" (through the workspace
// path guard) and appends the "exact" record. No record, with an empty text, when the path is
// refused or lies outside the workspace folder (nothing of it is kept by design); no record, with
// the reason, when the file exists but cannot be read ("{} 读不出来，没有备份：{}") or the copy or
// the record could not be written (kStepBackupWriteFailed): the step then cannot be undone. The
// file is read through `calls`.
[[nodiscard]] std::expected<Checkpoint, std::string> record_exact_checkpoint(
    const std::filesystem::path& root, std::string_view key, const std::filesystem::path& workspace,
    std::string_view tool, const Json& input, FileCalls& calls = system_file_calls());

}  // namespace velmo
