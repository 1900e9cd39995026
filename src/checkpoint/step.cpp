/*
 * Keeps what an undo needs from a tool step: copies of files as they stood before the tool ran,
 * and a record of what it changed. For a wide step, backup_step_files scans the workspace,
 * reserves a number and copies files; mark_wide_step_running then leaves a mark for recovery; once
 * the tool has run, complete_step_checkpoint scans again and compares. These calls have to come in
 * that order, with one StepBackup carrying the first scan, the number, the copied rels and the
 * running mark between them. For a tool with a single "path" input, record_exact_checkpoint does
 * the whole job in one call before the file is written.
 */
#include "checkpoint/step.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "checkpoint/copies.h"
#include "core/base64.h"
#include "checkpoint/step_scan.h"
#include "core/clock.h"
#include "core/crash_points.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/path_guard.h"
#include "core/text.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Matched exactly against the last path component of a word, so "/usr/bin/rm" counts as "rm". The
// arguments that follow such a word are taken as files it may write.
constexpr std::array<std::string_view, 10> kWritingCommands = {"rm",  "mv",  "cp",      "ln",     "dd",
                                                               "tee", "sed", "touch",   "install", "truncate"};
// These end the arguments of a writing command. They must be spelled as split_shell_words joins
// them: "&&" arrives as one word, not as two "&".
constexpr std::array<std::string_view, 6> kTargetListEnds = {"&", "|", ";", "<", "||", "&&"};

// The placeholders in these texts are filled by position, so a reworded text must keep their
// number and order in step with its fmt::format call.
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

// Gives the number back on every way out of the scope, early returns included, unless keep is set.
// It holds references and views, so root and key must outlive it.
struct ReleaseNumber {
  const fs::path& root;
  std::string_view key;
  uint64_t n;
  bool keep = false;  // the number stays taken (a held record owns it)
  ~ReleaseNumber() {
    if (!keep) release_checkpoint_number(root, key, n);
  }
};

// Why files were left without a copy because they could not be read; rels shown decoded.
std::string unread_note(const std::vector<std::pair<std::string, std::string>>& unread) {
  // The list must not be empty. The first pair serves as the example when several files could not
  // be read.
  const auto& [rel, error] = unread.front();
  if (unread.size() == 1) return fmt::format(kNoteUnreadOne, decode_utf8_lossy(rel), error);
  return fmt::format(kNoteUnreadMany, unread.size(), decode_utf8_lossy(rel), error);
}

std::string join_notes(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "；") + p;
  return out;
}

// A clock before the epoch gives 0; casting a negative value straight to unsigned would wrap to a
// huge time.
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
  // Entries are collected first and removed after the walk, so that no folder changes while an
  // iterator is reading it.
  std::vector<fs::path> doomed;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      // Looks at the entry without following links: a link to a folder is treated as an entry to
      // delete or keep, and the walk never leaves the backup folder through it.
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

// Decides from sizes alone whether everything can be copied. Both limits are strict, so exactly
// kStepMaxFiles files still get a full backup. When both are exceeded, the note names the file
// count.
BackupPlan plan_step_backup(const WorkspaceScan& before) {
  BackupPlan plan;
  uint64_t total = 0;
  for (const auto& [rel, stamp] : before) {
    if (stamp.size > kStepLargeFileBytes) plan.large.insert(rel);
    // Large files count towards the total although they will not be copied, so one huge file can
    // be enough to narrow the step.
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

// Answers nothing only for an invalid key. A failed or partial copy still gives a StepBackup, with
// the reason in its note, so the step can go on; a file left out shows up later as "unknown" if
// the tool changes it.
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
    // write_step_backups has already removed the folder here, so backed stays empty and matches
    // what is on disk.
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

  // A set, because the declared touches and the command's words often name the same file, which is
  // to be copied once.
  std::set<std::string> named;
  for (const std::string& t : touches)
    if (auto rel = resolve_touched_path(workspace, t)) named.insert(std::move(*rel));
  for (const std::string& t : command_write_targets(command))
    if (auto rel = resolve_touched_path(workspace, t)) named.insert(std::move(*rel));
  for (const std::string& rel : named) {
    // A name missing from the scan is dropped: either it is no file, or it does not exist yet and
    // will be found as "new" afterwards. This is why the guesses from the command may be generous.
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

// Turns one word into a rel of the workspace. Surrounding quotes are stripped and backslashes
// become slashes, so "src\a.txt" in quotes is looked up as src/a.txt under the workspace. Options
// such as -rf and words with $, %, * or ? give nothing, since no shell is here to expand them.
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

// Splits a command roughly as a shell would, without expanding anything. For example, echo 'a b'
// >>out.txt gives four words: echo, a b, >> and out.txt. Operators need no spaces around them, so
// 2>&1 becomes 2, >& and 1.
std::vector<std::string> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  // Remembers that the current word had quotes, so that '' still yields an empty word instead of
  // vanishing.
  bool quoted = false;
  char32_t quote = 0;
  auto end_word = [&] {
    if (!cur.empty() || quoted) words.push_back(std::move(cur));
    // The string may have been moved from just above, which leaves its content unspecified;
    // clearing makes it usable for the next word.
    cur.clear();
    quoted = false;
  };
  auto is_op = [](char32_t c) { return c == '&' || c == ';' || c == '<' || c == '>' || c == '|'; };
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t c = next_code_point(text, i);
    // The decoded character only decides how to classify; the original bytes are what goes into
    // the word, so file names are not re-encoded.
    const std::string_view raw = text.substr(start, i - start);
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '\\') {
        // Inside double quotes a backslash is dropped and the next character taken literally, so
        // \" does not close the quote. Inside single quotes the backslash is kept. One at the very
        // end of the text is ignored.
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
      // Joins a following run of &, > and | to the first character, giving &&, >> or &>. A second
      // ; or < starts a word of its own.
      std::string op(raw);
      while (i < text.size() && (text[i] == '&' || text[i] == '>' || text[i] == '|')) op += text[i++];
      words.push_back(std::move(op));
    } else {
      cur += raw;
    }
  }
  // Also delivers the last word when its quote was never closed.
  end_word();
  return words;
}

}  // namespace step_words

// Guesses generously which files a command writes. For sed -i s/a/b/ x.txt && rm y it gives
// s/a/b/, x.txt and y: the option is skipped, && ends the list of sed, and rm starts another. A
// writing command is recognized at any position, so the rm in sudo rm x is found too. The result
// may hold duplicates and words that are no files.
std::vector<std::string> command_write_targets(std::string_view command) {
  const std::vector<std::string> words = step_words::split_shell_words(command);
  std::vector<std::string> targets;
  size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i];
    // A redirection consists solely of digits, & and >, with at least one >. A quoted argument
    // like a>b has other characters and does not qualify.
    const bool redirection = w.find('>') != std::string::npos &&
                             std::all_of(w.begin(), w.end(), [](char c) {
                               return (c >= '0' && c <= '9') || c == '&' || c == '>';
                             });
    if (redirection) {
      if (i + 1 < words.size()) targets.push_back(words[i + 1]);
      // Steps over the target as well, so a file that happens to be called rm is not taken for a
      // program.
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

// Separates two kinds of failure. A source that cannot be read is listed in unread and the copying
// goes on; a target that cannot be written fails the whole call and removes the folder, so no
// half-written backup stays behind.
std::expected<StepCopies, std::string> write_step_backups(const fs::path& folder, const fs::path& workspace,
                                                          const std::vector<std::pair<std::string, FileStamp>>& list) {
  auto fail = [&](const fs::path& where, const std::string& error) -> std::expected<StepCopies, std::string> {
    remove_all_quietly(folder);
    return std::unexpected(fmt::format(kStepBackupWriteFailed, where.string(), error));
  };
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Makes sure the path really is a folder, so that something else standing there is reported now
  // and also when the list is empty.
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

// Has to run after the copies are made and before the tool starts, since recovery judges a cut
// step by this mark and those copies. If neither the mark file nor the reserved room can be
// written, running stays empty and the step goes on without a mark.
void mark_wide_step_running(const fs::path& root, std::string_view key, const fs::path& workspace,
                            std::string_view tool, std::string_view title, StepBackup& backup) {
  if (!is_valid_checkpoint_key(key)) return;
  // Each rel ends with a NUL, which no file name can contain; recovery reads up to each
  // terminator, so the last one needs it too. A file in neither this list nor the copies is taken
  // by recovery as created by the step.
  std::string uncopied;
  for (const auto& [rel, stamp] : backup.before) {
    if (backup.backed.contains(rel)) continue;
    uncopied += rel;
    uncopied += '\0';
  }
  Json mark = {{"n", backup.n}, {"tool", tool}, {"label", title}, {"workspace", workspace.string()}};
  // Must be copied before the list is added, so that it stays short enough to serve as the
  // fallback below.
  const Json small = mark;
  // Past its bound the list is left out: the step's new files are then not told at a recovery.
  if (uncopied.size() <= kStepMarkListBytes) mark["before"] = base64_encode(uncopied);
  const fs::path path = checkpoint_step_mark(root, key, backup.n);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (write_atomic(path, dump_compact(mark))) {
    // Shared ownership lets complete_step_checkpoint release the mark although it receives the
    // backup as const.
    backup.running = std::make_shared<RunningMark>(path);
    reserve_mark_room(root, key);
    return;
  }
  // A full disk: the mark, without its list, goes into the room kept for it.
  if (write_reserved_mark(root, key, dump_compact(small)))
    backup.running = std::make_shared<RunningMark>(checkpoint_reserved_mark(root, key));
}

// Call it once the tool has ended, with the backup taken before it. No result means an invalid key
// or a step that changed nothing. A record that could not be appended to the index is still
// returned, and the failure text goes to held if the caller passed one.
std::optional<Checkpoint> complete_step_checkpoint(const fs::path& root, std::string_view key,
                                                   const fs::path& workspace, std::string_view tool,
                                                   std::string_view title, const StepBackup& backup,
                                                   std::string* held) {
  if (!is_valid_checkpoint_key(key)) return std::nullopt;
  // Known as running until the mark is gone or its record written or held.
  struct EndRunning {
    std::shared_ptr<RunningMark> mark;
    ~EndRunning() {
      if (mark) mark->release();
    }
  } const running{backup.running};
  // Declared after running, so it is destroyed first: the number is given back while the mark
  // still counts as running.
  ReleaseNumber release{root, key, backup.n};
  // The periodic refresh can be about a second old. Without this one, the tool's last writes could
  // carry later change times than the mark, and a recovery would leave them out as made after the
  // cut.
  if (running.mark) running.mark->refresh();
  crash_point("wide-step-after-tool");
  step_scan::SortedScan scan;
  step_scan::scan_sorted(workspace, scan);
  const auto& after = scan.files;
  const fs::path folder = checkpoint_files_dir(root, key, backup.n);

  std::vector<FileState> files;
  std::set<std::string> kept;
  size_t unknown = 0;
  // Both scans are in rel order: one walk over the two finds the changed, gone and new files.
  auto a = after.begin();
  // With a, b, d before and a (changed), c, d after: a is "changed", b is "gone" because the other
  // side already stands at c, c is passed on the way to d and is "new", and d has an equal stamp
  // and is skipped. Both sides must use the same byte order, or files would be reported as gone
  // and new at once.
  for (const auto& [rel, stamp] : backup.before) {
    for (; a != after.end() && a->first < rel; ++a) files.push_back(file_state_for(a->first, "absent", "new"));
    const bool present = a != after.end() && a->first == rel;
    if (present && a->second == stamp) {
      ++a;
      continue;
    }
    const bool backed = backup.backed.contains(rel);
    // "unknown" says that the old content was not kept, so there is nothing to restore it from.
    files.push_back(file_state_for(rel, backed ? "backed" : "unknown", present ? "changed" : "gone"));
    if (backed)
      kept.insert(rel);
    else
      ++unknown;
    if (present) ++a;
  }
  for (; a != after.end(); ++a) files.push_back(file_state_for(a->first, "absent", "new"));

  // Nothing differs, so neither copies nor mark are of use, and the number is given back on
  // return.
  if (files.empty()) {
    remove_all_quietly(folder);
    remove_step_mark(root, key, backup.n);
    return std::nullopt;
  }
  std::string note;
  // The note is wanted only if a changed or gone file lacks its copy. The reason found at backup
  // time comes first; the bare count is used when there is none.
  if (unknown > 0)
    note = !backup.note.empty() ? backup.note : fmt::format(kNoteUnbacked, unknown);
  // In the order of the rels as shown; names that show alike keep the order of their bytes.
  std::stable_sort(files.begin(), files.end(), [](const FileState& a, const FileState& b) { return a.rel < b.rel; });

  Checkpoint record;
  record.n = backup.n;
  record.t_ms = now_ms();
  record.tool = std::string(tool);
  // The count has to be taken here, before files is moved into the record.
  record.label = fmt::format(kWideLabel, title, files.size());
  record.files = std::move(files);
  record.kind = "wide";
  record.note = std::move(note);
  if (auto appended = append_checkpoint_index(root, key, record); !appended) {
    // Kept in memory and written in order once the index can grow again.
    release.keep = true;
    std::string failure = hold_checkpoint(root, key, record, std::move(appended.error()));
    if (held) *held = std::move(failure);
  }
  // Only once the record stands: until then a cut step is recovered from every copy it made, so a
  // file without a copy is surely one it found missing.
  if (!backup.backed.empty()) trim_backup_folder(folder, kept);
  return record;
}

// Takes the file's current bytes as the state to return to, so it must run before the tool writes.
// An empty error means there is nothing to record, for example no "path" string or a path that
// does not resolve; an error with text means the copy or the record failed.
std::expected<Checkpoint, std::string> record_exact_checkpoint(const fs::path& root, std::string_view key,
                                                               const fs::path& workspace, std::string_view tool,
                                                               const Json& input, FileCalls& calls) {
  const auto none = [] { return std::unexpected(std::string()); };
  if (!is_valid_checkpoint_key(key) || !input.is_object()) return none();
  auto path_it = input.find("path");
  if (path_it == input.end() || !path_it->is_string()) return none();
  auto resolved = resolve_tool_path(workspace, path_it->get<std::string>());
  if (!resolved) return none();
  auto rel = normalize_path(workspace, *resolved);
  if (!rel) return none();

  // A file that exists but cannot be read is not "absent": an undo would delete it.
  std::error_code ec;
  const fs::file_status st = fs::status(*resolved, ec);
  const bool missing = st.type() == fs::file_type::not_found;
  if (!missing && (ec || !fs::is_regular_file(st))) return none();
  std::optional<std::string> bytes;
  if (!missing) {
    // Read before a number is reserved, so an unreadable file leaves neither a number nor a folder
    // behind.
    auto read = read_file_with(calls, *resolved);
    if (!read) return std::unexpected(fmt::format(kNoteUnreadOne, decode_utf8_lossy(*rel), read.error()));
    bytes = std::move(*read);
  }

  const uint64_t n = reserve_checkpoint_number(root, key);
  // Being const, it cannot keep the number: unlike a wide step, an exact one is never held in
  // memory for later.
  const ReleaseNumber release{root, key, n};
  const fs::path folder = checkpoint_files_dir(root, key, n);
  auto write_failed = [](const fs::path& where, const std::string& error) {
    return std::unexpected(fmt::format(kStepBackupWriteFailed, where.string(), error));
  };
  if (bytes) {
    const fs::path target = folder / *rel;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return write_failed(target.parent_path(), os_error_text(ec));
    if (auto w = write_atomic(target, *bytes); !w) return write_failed(target, w.error());
    // The copy keeps the file's mode for the undo (readable by its owner, to be read back).
    const auto mode = static_cast<unsigned>(st.permissions() & fs::perms::mask) | S_IRUSR;
    if (::chmod(target.c_str(), mode) != 0) return write_failed(target, os_error_text(errno));
  } else {
    // A file still to be created has no copy, but its folder is made all the same, and a failure
    // to do so fails the step.
    fs::create_directories(folder, ec);
    if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return write_failed(folder, os_error_text(ec));
  }

  Checkpoint record;
  record.n = n;
  record.t_ms = now_ms();
  record.tool = std::string(tool);
  record.label = fmt::format(kExactLabel, tool, *rel);
  // An undo tells the two cases apart by this state: "backed" has a copy to put back, "absent"
  // means the file did not exist before.
  record.files = {FileState{*rel, bytes ? "backed" : "absent", ""}};
  record.kind = "exact";
  if (auto appended = append_checkpoint_index(root, key, record); !appended)
    return write_failed(checkpoint_session_dir(root, key) / kCheckpointIndexFile, appended.error());
  return record;
}

}  // namespace velmo
