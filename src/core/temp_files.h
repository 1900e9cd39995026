#pragma once
// The temporary files of the atomic write: their names, and the removal of those that a write
// interrupted by a kill or a crash left behind.
//
// A temporary file is named ".velmo-tmp-{pid}{stamp}" beside the target: eight lowercase hex digits
// of the writer's process id and sixteen of a stamp unique within the process, 35 bytes whatever the
// target's name, so a target whose name is as long as the system allows can still be written.
// Earlier versions named it ".{name}.velmo-tmp-{pid}-{nanoseconds}[-{counter}]"; leftovers of that
// shape are recognised too.
//
// A temporary file is stale, and may go, when the process that made it is no longer running, when
// it carries this process's id but is older than this process (an earlier process had the same id),
// or when it was last changed more than an hour ago (no write takes that long; this catches ids
// handed on to unrelated processes). A temporary file of a running write is never stale.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velmo {

inline constexpr std::string_view kTempMarker = ".velmo-tmp-";
inline constexpr size_t kTempNameBytes = kTempMarker.size() + 24;

// A fresh temporary name for a write by this process.
std::string temp_name();

// Whether `entry` has the shape of a temporary name, new or old.
bool is_temp_name(std::string_view entry);

// Removes the stale temporary files in the folder held open as `dir_fd`, unless this process has
// swept or written into that folder since anyone else last made or removed an entry there (its
// change time tells) and no temporary file that was mid-write at that sweep may have turned stale
// since (its writer ended, or it grew old): a run of writes into one big folder pays for one
// listing, while a folder where another writer was killed since is listed again.
void sweep_folder_once(int dir_fd);
// Records that this process's own write into the folder `dir_fd` is the folder's last change.
void note_folder_written(int dir_fd);

// Removes the stale temporary files in the folder held open as `dir_fd` now. Returns how many.
size_t sweep_folder(int dir_fd);

// Removes the stale temporary files in `dir` and the folders below it (links are not followed;
// folders for which `skip` answers true are not entered; the walk ends after `max_entries` entries).
// Returns how many were removed. For start-up, over the application's own state folders, and for
// the folders a session works in.
size_t sweep_stale_temps(const std::filesystem::path& dir,
                         const std::function<bool(std::string_view folder_name)>& skip = {},
                         size_t max_entries = static_cast<size_t>(-1));

// How many folder listings the sweeps of this process made so far.
uint64_t temp_sweep_listings();

}  // namespace velmo
