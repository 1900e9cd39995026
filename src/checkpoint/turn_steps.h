#pragma once
// Checkpoints around the tool steps of a turn: an exact checkpoint before a file edit or write, a
// workspace snapshot before a wide step (a shell command, an MCP tool) and the wide checkpoint after
// it, with the "checkpoint" session events and the change note that tells the model what the step
// changed. The caller chooses the kind from the tool's record.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/step.h"
#include "protocol/event_sink.h"
#include "protocol/message.h"
#include "protocol/session_events.h"

namespace velmo {

// Where a turn records its steps: the checkpoint root, the session's checkpoint key (a sub-agent's
// own "{parent key}-sub{n}"), the working folder, and the sink that reports recorded steps.
struct StepCheckpointScope {
  std::filesystem::path root;
  std::string key;
  std::filesystem::path workdir;
  EventSink& sink;
};

// A wide step's backup with the title that labels its record.
struct StepSnapshot {
  StepBackup backup;
  std::string label;
};

inline constexpr size_t kStepTitleCommandChars = 60;
inline constexpr size_t kChangeNoteFiles = 8;

// What labels a wide step's record: the tool's name (an MCP tool), or the shell command it runs.
enum class StepTitle : uint8_t { tool_name, command };

// By command: "{name} {}" ("bash …") with the input's "command" words joined by single spaces, cut to
// 60 characters and "…", or "（空命令）" when there is none. By name: the tool's name.
std::string step_title(std::string_view name, const Json& input, StepTitle title);
// The text elements of the input's "touches" array.
std::vector<std::string> declared_touches(const Json& input);

// "\n\n（这条命令改了文件：…。{undo line}）" for a wide record; for a record held in memory (the
// index could not grow: `held` is why) the undo line says that the step may not be undoable yet.
std::string wide_change_note(const Checkpoint& record, std::string_view held = {});
// {"type":"checkpoint","n","tool","path"} with the input's "path" text (empty when none).
CheckpointEvent exact_checkpoint_event(const Checkpoint& record, const Json& input);
// {"type":"checkpoint","n","tool","path":"","label","count","kind":"wide","note","files":[...]}.
CheckpointEvent wide_checkpoint_event(const Checkpoint& record);

// Records the exact checkpoint of a file edit or write and reports it; never stops the call. When
// the file's backup could not be made, answers the note for the call's result that says why and
// that the change cannot be undone ("\n\n（⚠️ {}，这次改动**不能撤销**。）"); otherwise empty.
std::string take_exact_checkpoint(const StepCheckpointScope& scope, const std::string& name, const Json& input);
// Backs up what a wide step may change; nothing when the scope's key is not a valid checkpoint key.
std::optional<StepSnapshot> take_step_snapshot(const StepCheckpointScope& scope, const std::string& name,
                                               const Json& input, StepTitle title);
// Records the wide checkpoint after the step; returns the result text, with the change note
// appended when a record was made.
std::string finish_wide_checkpoint(const StepCheckpointScope& scope, const std::string& name,
                                   const StepSnapshot& snapshot, std::string text);

// A wide step from its snapshot to its end, however its tool ends: `finish` records it after the
// tool ran; one left unfinished (its tool ended by an exception) is recorded the same way when it
// goes, so no running mark outlives its step and no record comes after later steps.
class WideStep {
 public:
  WideStep(StepCheckpointScope scope, std::string name, std::optional<StepSnapshot> snapshot)
      : scope_(std::move(scope)), name_(std::move(name)), snapshot_(std::move(snapshot)) {}
  ~WideStep();
  WideStep(const WideStep&) = delete;
  WideStep& operator=(const WideStep&) = delete;

  bool taken() const { return snapshot_.has_value(); }
  // finish_wide_checkpoint once; the text as it is for a step without a snapshot or finished before.
  std::string finish(std::string text);

 private:
  StepCheckpointScope scope_;
  std::string name_;
  std::optional<StepSnapshot> snapshot_;
};

}  // namespace velmo
