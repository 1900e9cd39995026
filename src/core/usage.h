#pragma once
// The usage stamp "app-data/usage.json" ({"last_open": unix seconds}) and the whole days since the
// previous stamp, computed once per process by the first `mood_check`.
#include <cstdint>
#include <filesystem>

namespace velmo {

inline constexpr std::int64_t kSecondsPerDay = 86'400;

// Reads the stamp at `path`, answers the whole days from it to `now` (0 when it is missing, malformed,
// zero or in the future), and writes {"last_open": now}; write failures are ignored.
std::uint32_t stamp_last_open_at(const std::filesystem::path& path, std::int64_t now);
// The same on "app-data/usage.json" with the current wall clock.
std::uint32_t stamp_last_open();

// Days away, stamped once per process: later calls answer the first call's count.
std::uint32_t days_away();

}  // namespace velmo
