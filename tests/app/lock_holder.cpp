// Holds the web view profile lock of the folder given as its one argument until killed, like a
// left-over web view process of an earlier run. Prints "held" once it holds it.
#include <unistd.h>

#include <cstdio>

#include "platform/desktop/profile_lock.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto lock = velmo::desktop::hold_profile_lock(argv[1]);
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().c_str());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  for (;;) ::pause();
}
