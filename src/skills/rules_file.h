#pragma once
// The rules file "VELMO.md": the global one in the coding CLI's configuration home (installed by the
// rules synchronisation) and a project's own in its work folder. This is the reading side that the
// system prompt uses.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace velmo {

inline constexpr const char* kRulesFileName = "VELMO.md";

// A rules file is read up to this many bytes. The prompt keeps only its first 20000 bytes, so the
// cap changes nothing but a file whose first 4 MiB are white space, which then counts as blank.
inline constexpr size_t kRulesFileReadLimit = 4u << 20;

// `claude_home_dir()` joined with "VELMO.md". Checks nothing on disk.
std::filesystem::path rules_file_path();

// The text of a rules file as the system prompt takes it: the bytes decoded as UTF-8, each invalid
// sequence replaced by U+FFFD, untrimmed. None when the file cannot be read (missing, not permitted,
// a folder or anything else that is no regular file), is empty, or holds only white space.
std::optional<std::string> read_rules_text(const std::filesystem::path& path);

}  // namespace velmo
