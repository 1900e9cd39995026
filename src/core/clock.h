#pragma once
#include <chrono>
#include <cstdint>

namespace velmo {

// Wall-clock milliseconds since 1970-01-01 UTC (0 before that).
int64_t unix_ms();
// Wall-clock seconds since 1970-01-01 UTC (0 before that).
int64_t unix_seconds();
// Sub-second part of the wall clock in nanoseconds (0..999,999,999).
uint32_t wall_subsec_nanos();

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;
// Whole milliseconds elapsed since an instant of the monotonic clock.
int64_t ms_since(MonoInstant start);

}  // namespace velmo
