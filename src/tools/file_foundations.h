#pragma once
// What the file tools share: the roots a path may reach, the binary test, line splitting, the glob
// dialect and the workspace walk.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/open_beneath.h"
#include "core/path_guard.h"
#include "protocol/message.h"
#include "protocol/tool_outcome.h"

namespace velmo {

// Folder names the walk never enters (ASCII case folded).
inline constexpr std::array<std::string_view, 19> kSkipDirs = {
    ".git", ".velmo_tmp", "node_modules", "target", "dist",  "build", "out",    "__pycache__", ".venv", "venv",
    "env",  ".idea",      ".vscode",      ".next",  ".nuxt", "vendor", "Pods", ".gradle",     ".cache"};

inline constexpr size_t kBinarySniffBytes = 8192;

struct WalkEntry {
  std::string rel;             // relative to the working folder when under it, else the full path; "/" separators
  std::string full;            // full path as the walk joined it (kept as text: building a path object per file is costly)
  std::filesystem::path path() const { return full; }
};

// Resolves a path argument for reading: working folder (with the write guard's checks), the skills
// folder, the global rules file, then the extra roots; otherwise the read-only refusal.
[[nodiscard]] std::expected<std::filesystem::path, std::string> readable_roots(const std::filesystem::path& workdir,
                                                                               std::string_view path_arg);

// readable_roots with the root that admitted the path.
[[nodiscard]] std::expected<GuardedPath, std::string> readable_target(const std::filesystem::path& workdir,
                                                                      std::string_view path_arg);

// Why a checked path could not be opened: the link-escape refusal (`escaped`) or the system's error.
struct OpenFailure {
  int err = 0;
  std::string text;
  bool escaped = false;
};
// The failure for an errno value met while opening `p` (EXDEV: the path leads out of its root).
OpenFailure open_failure(const GuardedPath& p, int err);
// Opens the checked path beneath its root with `flags`, links followed only while they stay there.
[[nodiscard]] std::expected<UniqueFd, OpenFailure> open_guarded(const GuardedPath& p, int flags);
// An error outcome for a refused path; `skipped` as the tool's table says.
ToolOutcome tool_refusal(std::string text, bool skipped);

// A byte 0 among the first 8192 bytes.
bool looks_binary(std::string_view bytes);

// Splits at "\n"; a "\r\n" ending loses both; no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);
size_t count_lines(std::string_view text);

// Glob (separators already "/") to an anchored regular expression.
std::string glob_to_regex(std::string_view glob);

// Every file below `base` (or `base` itself when it is a file), links and skipped folders left out,
// sorted by rel bytewise, ties by full path (one thread; tools/walk.h has the ordered parallel walk).
std::vector<WalkEntry> walk_workspace(const std::filesystem::path& workdir, const std::filesystem::path& base);

bool is_skip_dir(std::string_view name);

// Removes the stale temporary files that writes, edits and undos killed midway left in the working
// folder (the folders the walk skips are not entered) and in the skills folder. Returns how many.
size_t sweep_session_folders(const std::filesystem::path& workdir);

// Tool input readers. A text counts only when it is a JSON string.
std::optional<std::string> input_text(const Json& input, const char* key);
// A required path or pattern: a JSON string that is not blank after trimming (trimmed).
std::optional<std::string> input_nonblank(const Json& input, const char* key);
// A non-negative whole JSON number written without decimal point or exponent.
std::optional<uint64_t> input_uint(const Json& input, const char* key);
bool input_true(const Json& input, const char* key);

// A path shown inside a message (lossy UTF-8).
std::string path_text(const std::filesystem::path& p);

}  // namespace velmo
