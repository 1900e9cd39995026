#pragma once
// Named places where a test build can be killed (SIGKILL) to prove that no moment of an operation
// leaves its files in a state the next start cannot deal with. Only a test build's copy of a
// library defines VELMO_CRASH_POINTS; in the shipped program each point is nothing. The two forms
// live in different inline namespaces, so a program that links both copies keeps each its own.
#include <string_view>

#ifdef VELMO_CRASH_POINTS
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace velmo {

#ifdef VELMO_CRASH_POINTS
inline namespace crash_points_on {
// Kills this process when VELMO_CRASH_AT names `point`.
inline void crash_point(std::string_view point) {
  const char* at = std::getenv("VELMO_CRASH_AT");
  if (at && point == at) ::kill(::getpid(), SIGKILL);
}
}  // namespace crash_points_on
#else
inline namespace crash_points_off {
inline void crash_point(std::string_view) {}
}  // namespace crash_points_off
#endif

}  // namespace velmo
