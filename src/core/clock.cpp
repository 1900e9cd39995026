/*
 * Wraps the wall clock for timestamps, clamping times before 1970 to zero, and the monotonic clock
 * for durations.
 */
#include "core/clock.h"

namespace velmo {

using namespace std::chrono;

int64_t unix_ms() {
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

int64_t unix_seconds() {
  const auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

uint32_t wall_subsec_nanos() {
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  if (ns < 0) return 0;
  return static_cast<uint32_t>(ns % 1'000'000'000);
}

// Uses the steady clock, so changing the system time does not distort the result.
int64_t ms_since(MonoInstant start) {
  return duration_cast<milliseconds>(MonoClock::now() - start).count();
}

}  // namespace velmo
