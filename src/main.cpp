// Process entry: the first argument picks the mode; everything else lives in the libraries.
#include <string>
#include <vector>

#include "app/entry.h"
#include "update/runner_support.h"

int main(int argc, char** argv) {
  // Held until exit: an updater waits for this before it replaces the installation.
  velmo::hold_own_executable_lock();
  std::vector<std::string> args;
  if (!velmo::collect_args(argc, argv, args)) return 2;
  return velmo::route_main(args, velmo::real_mode_table());
}
