/*
 * Turns a tool call and its checkpoint record into the note the model reads and the event the sink
 * receives. An exact step needs one call before its tool. A wide step takes a snapshot first, lets
 * a WideStep hold it while the tool runs, and passes the result text through `finish`, which
 * appends the note. The label made at the snapshot serves both the running mark and the final
 * record.
 */
#include "checkpoint/turn_steps.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace velmo {

namespace {

constexpr std::string_view kEmptyCommand = "（空命令）";
constexpr std::string_view kChangeNoteHead = "\n\n（这条命令改了文件：";
constexpr std::string_view kChangeNoteMore = "…等 {} 个";
constexpr std::string_view kUndoAll = "已经存了检查点，需要时可以撤销。";
constexpr std::string_view kUndoNone = "⚠️ {}，这次**只报告、不能撤销**。";
constexpr std::string_view kExactNoUndo = "\n\n（⚠️ {}，这次改动**不能撤销**。）";
constexpr std::string_view kUndoHeld =
    "⚠️ 检查点记录没能写进磁盘（{}），先留在内存里，能写时按原来的顺序补上；补上之前这一步**可能撤销不了**。";
constexpr std::string_view kUndoSome = "⚠️ {}；其中 {} 个没备份到、撤销不了，另外 {} 个能撤销。";

// Any value other than "new" and "gone" reads as modified.
std::string_view change_verb(std::string_view after) {
  if (after == "new") return "新增";
  if (after == "gone") return "删除";
  return "修改";
}

}  // namespace

std::string step_title(std::string_view name, const Json& input, StepTitle title) {
  if (title == StepTitle::tool_name) return std::string(name);
  const std::string command = json_string_member(input, "command");
  std::string joined;
  // Splitting on whitespace folds line breaks and tabs into single spaces, so a script of several
  // lines gives a one-line label, and a command of blanks alone counts as empty.
  for (std::string_view word : split_ws_words(command)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (joined.empty()) return fmt::format("{} {}", name, kEmptyCommand);
  // Counted in characters, not bytes: 60 stay whole, while 61 become the first 60 and "…".
  if (char_count(joined) > kStepTitleCommandChars)
    return fmt::format("{} {}…", name, cut_chars(joined, kStepTitleCommandChars));
  return fmt::format("{} {}", name, joined);
}

std::vector<std::string> declared_touches(const Json& input) {
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  auto it = input.find("touches");
  if (it == input.end() || !it->is_array()) return out;
  // Elements that are not strings are passed over, since `get` would throw on them; order and
  // duplicates are kept.
  for (const Json& t : *it)
    if (t.is_string()) out.push_back(t.get<std::string>());
  return out;
}

std::string wide_change_note(const Checkpoint& record, std::string_view held) {
  std::string note(kChangeNoteHead);
  size_t unknown = 0;
  // Counts the whole record, beyond the files listed by name. With 10 files, 3 of them unknown,
  // the note names 8, gives the total 10, then says 3 cannot be undone and 7 can.
  for (const FileState& f : record.files)
    if (f.state == "unknown") ++unknown;
  for (size_t i = 0; i < record.files.size() && i < kChangeNoteFiles; ++i) {
    if (i) note += "、";
    note += fmt::format("{} {}", change_verb(record.files[i].after), record.files[i].rel);
  }
  if (record.files.size() > kChangeNoteFiles)
    note += fmt::format(kChangeNoteMore, record.files.size());
  note += "。";
  // A held record says so first; files it has no copy of are said all the same.
  if (!held.empty()) note += fmt::format(kUndoHeld, held);
  if (unknown == 0) {
    if (held.empty()) note += kUndoAll;
  } else if (unknown == record.files.size())
    note += fmt::format(kUndoNone, record.note);
  else
    note += fmt::format(kUndoSome, record.note, unknown, record.files.size() - unknown);
  note += "）";
  return note;
}

CheckpointEvent exact_checkpoint_event(const Checkpoint& record, const Json& input) {
  return CheckpointEvent{.n = record.n, .tool = record.tool, .path = json_string_member(input, "path")};
}

CheckpointEvent wide_checkpoint_event(const Checkpoint& record) {
  CheckpointEvent::Wide wide{.label = record.label, .note = record.note};
  for (const FileState& f : record.files) wide.files.push_back({f.rel, f.state, f.after});
  return CheckpointEvent{.n = record.n, .tool = record.tool, .wide = std::move(wide)};
}

std::string take_exact_checkpoint(const StepCheckpointScope& scope, const std::string& name, const Json& input) {
  auto record = record_exact_checkpoint(scope.root, scope.key, scope.workdir, name, input);
  if (record) {
    emit(scope.sink, exact_checkpoint_event(*record, input));
    return {};
  }
  // An empty error means the path is not covered by design, so the model is told nothing.
  if (record.error().empty()) return {};
  return fmt::format(kExactNoUndo, record.error());
}

std::optional<StepSnapshot> take_step_snapshot(const StepCheckpointScope& scope, const std::string& name,
                                               const Json& input, StepTitle title) {
  auto backup =
      backup_step_files(scope.root, scope.key, scope.workdir, declared_touches(input), json_string_member(input, "command"));
  if (!backup) return std::nullopt;
  // The backup moves into the snapshot before marking, because marking changes it in place and the
  // snapshot must carry the running mark until the step ends.
  StepSnapshot snapshot{std::move(*backup), step_title(name, input, title)};
  mark_wide_step_running(scope.root, scope.key, scope.workdir, name, snapshot.label, snapshot.backup);
  return snapshot;
}

std::string finish_wide_checkpoint(const StepCheckpointScope& scope, const std::string& name,
                                   const StepSnapshot& snapshot, std::string text) {
  std::string held;
  auto record =
      complete_step_checkpoint(scope.root, scope.key, scope.workdir, name, snapshot.label, snapshot.backup, &held);
  if (!record) return text;
  text += wide_change_note(*record, held);
  // A held record is not in the index yet: the window lists it once it is written.
  if (held.empty()) emit(scope.sink, wide_checkpoint_event(*record));
  return text;
}

WideStep::~WideStep() {
  try {
    (void)finish({});
  } catch (...) {  // an end by an exception already under way: nothing more to do here
  }
}

std::string WideStep::finish(std::string text) {
  if (!snapshot_) return text;
  const StepSnapshot snapshot = std::move(*snapshot_);
  // A moved-from optional still holds a value. Emptying it before recording keeps the destructor
  // from recording the step again, even if the call below throws.
  snapshot_.reset();
  return finish_wide_checkpoint(scope_, name_, snapshot, std::move(text));
}

}  // namespace velmo
