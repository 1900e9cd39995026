#pragma once
// Named places where a test build of the runners can be killed (SIGKILL) to prove that no moment of
// an update or rollback leaves a mixed installation. Only the test build's copy of this library
// defines VELMO_CRASH_POINTS; in the shipped program each point is nothing.
#include <string_view>

namespace velmo {

#ifdef VELMO_CRASH_POINTS
// Kills this process when VELMO_CRASH_AT names `point`.
void crash_point(std::string_view point);
#else
inline void crash_point(std::string_view) {}
#endif

}  // namespace velmo
