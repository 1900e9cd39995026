#pragma once
// The version marker: a fixed record in the executable that holds its version text. The running
// program reads its own version from it, and the version of another executable file (a backup's,
// a downloaded one's) is found by scanning the file for the record's magic, which occurs nowhere
// else in the binary.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

inline constexpr std::size_t kVersionMarkerTextSize = 48;

// The version text of the running program.
std::string marked_version();

// A marker record holding `version` (cut to fit), as it lies in the binary.
std::string version_marker_bytes(std::string_view version);

// The version text held by the first marker in `bytes`; nothing when there is none or its text is
// not a plausible version (digits, letters, '.', '-', '+').
std::optional<std::string> find_version_marker(std::string_view bytes);
// The same for a file; nothing when it cannot be read or is not a regular file.
std::optional<std::string> exe_file_version(const std::filesystem::path& path);
// Writes `version` into the marker of the executable at `path` (used to make copies of another
// version for tests and packaging).
std::expected<void, std::string> stamp_version_marker(const std::filesystem::path& path, std::string_view version);

}  // namespace velmo
