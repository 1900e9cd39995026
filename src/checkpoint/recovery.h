#pragma once
// What a session's start finds of checkpoint work that the process's end cut short: an undo under
// way is done again, and a wide step whose tool was running (its running mark without a record)
// becomes an interrupted step, recorded from the copies it left.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// "这一步没做完就中断了…": the note of an interrupted step's record.
inline constexpr std::string_view kInterruptedStepNote =
    "这一步没做完就中断了，只记下了和备份不一样的文件，新建的文件没有算进来";

// Finishes the session's cut undo and records its cut wide steps; answers one notice for the
// session per thing found (none when there was nothing). Nothing for a key that is not a session key.
std::vector<std::string> recover_checkpoints(const std::filesystem::path& root, std::string_view key);

}  // namespace velmo
