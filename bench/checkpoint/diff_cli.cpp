// One `checkpoint_diff` answer, written to stdout as the window receives it: the copy of step 1 of
// session "s" under ROOT against the file on disk in WORKSPACE. Prints the growth of the peak
// resident size during the call to stderr. diff_vs_git.sh times it against `git diff --minimal`.
// Usage: velmo_checkpoint_diff ROOT WORKSPACE REL
#include <cstdio>
#include <fstream>
#include <string>

#include "checkpoint/diff.h"

namespace {

// "VmRSS" or "VmHWM" of this process, in KiB.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT WORKSPACE REL\n", argv[0]);
    return 2;
  }
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
  const long start = status_kib("VmRSS:");
  const std::string answer = velmo::checkpoint_diff_text(argv[1], argv[2], "s", 1, argv[3]);
  const long peak = status_kib("VmHWM:");
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fprintf(stderr, "peak growth %ld KiB, answer %zu bytes\n", peak - start, answer.size());
  return 0;
}
