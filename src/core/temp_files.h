#pragma once
// The temporary files of the atomic write: their names, and the removal of those that a write
// interrupted by a kill or a crash left behind.
//
// A temporary file is named ".{name}.velmo-tmp-{pid}-{nanoseconds}-{counter}" beside the target.
// It is stale, and may go, when the process that made it is no longer running, when it carries this
// process's id but is older than this process (an earlier process had the same id), or when it was
// last changed more than an hour ago (no write takes that long; this catches ids handed on to
// unrelated processes). A temporary file of a running write is never stale.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmo {

inline constexpr std::string_view kTempMarker = ".velmo-tmp-";

// A fresh temporary name for a write of the file named `name` by this process.
std::string temp_name_for(std::string_view name);

// Removes the stale temporary files of the file `name` in the folder held open as `dir_fd`.
void sweep_target_temps(int dir_fd, std::string_view name);

// Removes the stale temporary files of any target in `dir` and the folders below it (links are not
// followed). Returns how many were removed. For start-up, over the application's own state folders.
size_t sweep_stale_temps(const std::filesystem::path& dir);

}  // namespace velmo
