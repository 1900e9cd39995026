#pragma once
// The checkpoint index of a session: "index.jsonl" in the session's folder under the checkpoint root,
// one `Checkpoint` per line, oldest first. This side reads it; records are appended by the step
// checkpoints and rewritten by an undo.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message.h"

namespace velmo {

inline constexpr const char* kCheckpointIndexFile = "index.jsonl";

// One file of a step.
struct FileState {
  std::string rel;    // path relative to the workspace, "/"-separated
  std::string state;  // "backed", "absent" or "unknown"
  std::string after;  // "", "changed", "gone" or "new"
  // The path's own bytes when they are not UTF-8 (`rel` then shows them decoded, each bad byte as
  // U+FFFD); empty otherwise. Copies are kept and files put back under these bytes. In an index
  // line: the key "raw", base64, present only when not empty.
  std::string raw{};

  // The path as the file system names it, relative to the workspace or the backup folder.
  std::string_view on_disk() const { return raw.empty() ? std::string_view(rel) : std::string_view(raw); }

  bool operator==(const FileState&) const = default;
};

// The entry of a file found under the path bytes `name`: `rel` decoded for showing, `raw` set when
// the bytes are not UTF-8.
FileState file_state_for(std::string_view name, std::string state, std::string after);

// One recorded step. Field order is the key order of an index line.
struct Checkpoint {
  uint64_t n = 0;
  uint64_t t_ms = 0;
  std::string tool;
  std::string label;
  std::vector<FileState> files;
  std::string kind;  // "exact" or "wide"
  std::string note;

  bool operator==(const Checkpoint&) const = default;
};

// The session's folder: the root joined with the key.
std::filesystem::path checkpoint_session_dir(const std::filesystem::path& root, std::string_view key);
// The backup folder of step n: root / key / "files" / n.
std::filesystem::path checkpoint_files_dir(const std::filesystem::path& root, std::string_view key, uint64_t n);

// One index line, trimmed of white space and read strictly: a complete object, nothing after it, no
// repeated key, the required keys present with their types (texts never null, n and t_ms unsigned
// integers); unknown keys ignored, a missing "kind", "note" or "after" reads as empty.
std::optional<Checkpoint> parse_checkpoint_line(std::string_view line);

// Every readable record of the session's index, in file order; a missing, unreadable or non-UTF-8
// index gives none, damaged lines are skipped.
std::vector<Checkpoint> read_checkpoint_index(const std::filesystem::path& root, std::string_view key);

// The index-line form: {"n","t_ms","tool","label","files":[{"rel","state","after"}],"kind","note"}
// ("raw" after "after" for a path that is not UTF-8).
OrderedJson checkpoint_to_json(const Checkpoint& c);
// That form as one compact line, without the line break.
std::string serialize_checkpoint(const Checkpoint& c);

// A key under which steps are recorded: a session key (1 to 64 of ASCII letters, digits, "-", "_"),
// or a sub-agent's "{session key}-sub{n}". No other text becomes part of a checkpoint path.
bool is_valid_checkpoint_key(std::string_view key);

// The lock of one checkpoint key: held by every index append and across an undo's read, restore and
// rewrite, so that no append lands in an index that is being replaced.
std::mutex& checkpoint_key_lock(std::string_view key);
// The lock of one key's recovery (`recover_checkpoints`): one at a time, apart from the key's lock,
// which the recovery's own steps take.
std::mutex& checkpoint_recovery_lock(std::string_view key);

// The number of a step about to be taken: above every readable record and every number handed out
// and not yet released, so that steps of one key taken at the same time (a session and the
// sub-agents working for it) never share a backup folder; a number whose backup folder still holds
// something (an undone step's copies, a step cut short) or whose running mark is there is passed
// over. Released once the step is recorded or dropped.
uint64_t reserve_checkpoint_number(const std::filesystem::path& root, std::string_view key);
void release_checkpoint_number(const std::filesystem::path& root, std::string_view key, uint64_t n);

// The headless evaluation run records its steps under "eval", taken in a sandbox rather than the
// workspace; the window never undoes or compares them.
inline constexpr std::string_view kEvalCheckpointKey = "eval";
bool is_eval_checkpoint_key(std::string_view key);

// Adds the record as one line, ended by "\n", at the end of the session's index; the session's
// folder is created when missing. A last line left without its "\n" (a write cut short) is closed
// first, so the record starts on a line of its own and only the torn line is lost. Records held
// for the key (below) are written first, in their order; while they cannot be, nothing is added.
// A written record's running mark (`checkpoint_step_mark`) goes.
// Failure: "创建目录失败（{}）：{}" or the system's error text.
[[nodiscard]] std::expected<void, std::string> append_checkpoint_index(const std::filesystem::path& root, std::string_view key,
                                                                       const Checkpoint& record);

// A record whose append failed (a full disk), kept in memory with its number taken until it can be
// written: the next append of the key, an undo, a listing, the session's start and end write the
// held records first, in order. Answers the failure text that made it held.
std::string hold_checkpoint(const std::filesystem::path& root, std::string_view key, Checkpoint record,
                            std::string failure);
// Writes the key's held records in order; stops at the first that cannot be written. `_locked`:
// the caller holds the key's lock.
[[nodiscard]] std::expected<void, std::string> flush_held_checkpoints(const std::filesystem::path& root, std::string_view key);
[[nodiscard]] std::expected<void, std::string> flush_held_checkpoints_locked(const std::filesystem::path& root,
                                                                             std::string_view key);
size_t held_checkpoint_count(const std::filesystem::path& root, std::string_view key);
// The largest number among the key's held records (0 when none).
uint64_t held_checkpoint_newest(const std::filesystem::path& root, std::string_view key);
bool is_checkpoint_held(const std::filesystem::path& root, std::string_view key, uint64_t n);

// The mark of a wide step whose tool is running: "files/{n}.step" beside the step's backup folder
// (see `mark_wide_step_running`). It goes once the step's record is written or the step changed
// nothing; one found at a start that this process does not run belongs to a step cut short.
std::filesystem::path checkpoint_step_mark(const std::filesystem::path& root, std::string_view key, uint64_t n);

// The room a key keeps for the one step mark that a full disk refuses: "files/reserved.mark",
// kReservedMarkBytes taken while there is space. A mark written there (its JSON without the list
// of files, then NUL bytes) is written in place: a temporary would need the space the room saves.
inline constexpr size_t kReservedMarkBytes = 4096;
std::filesystem::path checkpoint_reserved_mark(const std::filesystem::path& root, std::string_view key);
// Takes the room when it is not taken yet; a failure is passed over (the next step tries again).
void reserve_mark_room(const std::filesystem::path& root, std::string_view key);
// Writes `mark` into the room; false when there is no room or the mark does not fit.
bool write_reserved_mark(const std::filesystem::path& root, std::string_view key, std::string_view mark);
// The mark in the room; nothing when the room is empty or missing.
std::optional<std::string> read_reserved_mark(const std::filesystem::path& root, std::string_view key);
// Removes step n's running mark: its file, and the room's mark when it is step n's.
void remove_step_mark(const std::filesystem::path& root, std::string_view key, uint64_t n);

// Adds a record in its place by step number: appended when no record of a later step is there,
// otherwise the index is rewritten with the record before the first later one (damaged lines kept
// where they were). Held records are written first. Answers false, writing nothing, when a record of
// that number is there already. The record's running mark goes once it is written.
[[nodiscard]] std::expected<bool, std::string> insert_checkpoint_index(const std::filesystem::path& root,
                                                                       std::string_view key, const Checkpoint& record);

// The number of the session's next step: one more than the records that can be read, raised above
// every readable step number, so that a damaged line never makes two records share a backup folder.
// The count is remembered with the index file's identity, size and times and follows this process's
// own appends, so a step reads the index again only when the file changed otherwise.
uint64_t next_checkpoint_number(const std::filesystem::path& root, std::string_view key);
// Drops what the numbering remembers of the index (after this process rewrote it).
void forget_checkpoint_index_memo(const std::filesystem::path& root, std::string_view key);

// The answer of `checkpoint_list`: the session's records in index-line form, in file order, after
// the records held for the key are written where they can be; [] for a key that is not a valid
// session key (no path is built from it) and for a session without steps.
OrderedJson checkpoint_list_json(const std::filesystem::path& root, std::string_view key);

}  // namespace velmo
