/*
 * Compares each reached point with VELMO_CRASH_AT and, on an exact match, sends itself SIGKILL, so
 * no cleanup runs.
 */
#include "update/crash_points.h"

#ifdef VELMO_CRASH_POINTS
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace velmo {

void crash_point(std::string_view point) {
  const char* at = std::getenv("VELMO_CRASH_AT");
  if (at && point == at) ::kill(::getpid(), SIGKILL);
}

}  // namespace velmo
#endif
