#pragma once
// The coding CLI's own state file ".claude.json" in its configuration home, seeded before each
// managed start so the CLI skips its first-run questions for the workspace.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

namespace velmo {

inline constexpr const char* kCliStateFileName = ".claude.json";

// Held by every writer of the state file (the session start and the terminal).
std::mutex& cli_state_file_mutex();

// Creates `claude_home`, then rewrites its ".claude.json" with "hasCompletedOnboarding" true and
// "projects"[workspace]."hasTrustDialogAccepted" true, every other member kept. A file that does not
// hold a JSON object is kept as ".claude.json.corrupt" and replaced by a fresh document. The
// file is replaced whole (two-space indentation, keys in ascending order, no final line feed).
[[nodiscard]] std::expected<void, std::string> seed_cli_state_file(const std::filesystem::path& claude_home,
                                                                   const std::filesystem::path& workspace);

}  // namespace velmo
