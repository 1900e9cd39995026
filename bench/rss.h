#pragma once
// Memory figures of the running benchmark program, in KiB.
#include <sys/resource.h>

#include <fstream>
#include <string>

namespace velmo::bench {

// The resident size now.
inline long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The largest resident size so far.
inline long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace velmo::bench
