#pragma once
// The two git guards (the guards of the `write` and `bash` records of the tool table): a whole-file
// `write` over uncommitted work, and shell commands that change or delete many uncommitted files at
// once.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "protocol/message.h"

namespace velmo {

// Blocks a whole-file `write` over a file with uncommitted changes (or one git does not track).
// Only for paths inside the workspace roots; git runs with an argv array and the file system
// monitor switched off. Nothing when git is missing or fails.
std::optional<std::string> git_write_guard(const Json& input, const std::filesystem::path& work_dir,
                                           const std::atomic<bool>* stop = nullptr);

// Blocks git commands that change or delete many uncommitted files at once.
std::optional<std::string> git_command_guard(const Json& input);

}  // namespace velmo
