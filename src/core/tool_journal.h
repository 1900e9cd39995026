#pragma once
// The tool journal: one append-only JSON-lines file per session that records, under the model's tool
// call id, that a file- or machine-changing step has started and that it is done. A turn loads it at
// its start and never runs the same call twice: same id, same tool and same input. A call whose id
// repeats with another tool or input is a new call.
//
// Line: {"id","input","note","state","t","tool"} (keys in byte order), compact, ended by "\n", one
// write each; "input" is a digest of the call's input.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

namespace velmo {

// Only this many of the last non-empty lines of a journal are applied when it is loaded.
inline constexpr std::size_t kToolJournalLoadLines = 500;
// A done line keeps this many characters of the step's result text.
inline constexpr std::size_t kToolJournalNoteChars = 160;

// What the journal knows of a call besides its id: the tool and the digest of its input.
struct JournalCall {
  std::string tool;
  std::string input;  // tool_input_digest of the input; empty on lines written without one
};
// One call in the journal: (call id, tool, input digest).
using JournalKey = std::tuple<std::string, std::string, std::string>;
JournalKey journal_entry_key(std::string_view id, const JournalCall& call);

// The journal of one turn in memory. A call is in at most one of `done` and `started`.
struct ToolJournal {
  std::filesystem::path path;
  std::map<JournalKey, std::string> done;  // call -> note
  std::set<JournalKey> started;
};

enum class JournalState { Unknown, Started, Done };
struct JournalVerdict {
  JournalState state = JournalState::Unknown;
  std::string note;  // for Done
};

// "{}.jsonl" with the key made safe: ASCII letters, digits and "-" kept, every other character (not
// byte) becomes one "_"; an empty key gives "session".
std::string tool_journal_file_name(std::string_view session_key);
// The folder "tool-ledger" in the app-data folder, joined with the file name above.
std::filesystem::path tool_journal_path(std::string_view session_key);

// The digest of a call's input as the journal keeps it: BLAKE2b (128 bits, hexadecimal) of its
// compact JSON text, whose object keys are in byte order.
std::string tool_input_digest(const nlohmann::json& input);
// The journal's view of a call.
JournalCall journal_call(std::string_view tool, const nlohmann::json& input);

// Appends one line, creating the folder and the file when missing. Callers may drop the error.
[[nodiscard]] std::expected<void, std::string> append_tool_journal(const std::filesystem::path& path, std::string_view id,
                                                                   const JournalCall& call, std::string_view state,
                                                                   std::string_view note);

// Reads the file; the last 500 non-empty lines are applied in order, later lines winning. A file that
// cannot be read (or is not UTF-8) gives an empty journal; broken lines are skipped one by one.
ToolJournal load_tool_journal(const std::filesystem::path& path);

// What the journal holds for this call: Unknown unless the entry under `id` has the same tool and input.
JournalVerdict journal_verdict(const ToolJournal& journal, std::string_view id, const JournalCall& call);

// The note of a done line: the first 160 characters of the result text.
std::string tool_journal_note(std::string_view result_text);

// Moves id to started and appends a "started" line with an empty note (the line may be lost).
void mark_step_started(ToolJournal& journal, std::string_view id, const JournalCall& call);
// Moves id to done with the cut note and appends the "done" line (the line may be lost).
void mark_step_done(ToolJournal& journal, std::string_view id, const JournalCall& call, std::string_view result_text);

}  // namespace velmo
