#pragma once
// What a start finds of checkpoint work that the process's end cut short: an undo under way is
// finished, and a wide step whose tool was running (its running mark without a record) becomes an
// interrupted step, recorded from the copies it left. Recovery looks before it writes: a file
// changed after the cut (its change time later than the mark's last refresh) is left as it is and
// named, and work this process still runs is never touched.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// "这一步没做完就中断了…": the note of an interrupted step's record.
inline constexpr std::string_view kInterruptedStepNote = "这一步没做完就中断了，只记下了中断之前的改动";

// Where the notices of a recovery done at the application's start wait for their session: a JSON
// array of texts in the session's checkpoint folder.
inline constexpr const char* kRecoveryNoticesFile = "recovered.json";

// Finishes the session's cut undo and records its cut wide steps; answers one notice for the
// session per thing found (none when there was nothing), after those a recovery at the
// application's start kept for it (which are then said and gone). Nothing for a key that is not a
// session key.
std::vector<std::string> recover_checkpoints(const std::filesystem::path& root, std::string_view key);

// At the application's start: recovers every session folder under `root` that holds a mark, and
// keeps each session's notices for its next start or resume. Answers "{key}：{notice}" lines for
// the diagnostics.
std::vector<std::string> recover_all_checkpoints(const std::filesystem::path& root);

}  // namespace velmo
