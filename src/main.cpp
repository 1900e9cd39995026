// Process entry: the first argument picks the mode; everything else lives in the libraries.
#include <string>
#include <vector>

#include "app/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  if (!velmo::collect_args(argc, argv, args)) return 2;
  return velmo::route_main(args, velmo::real_mode_table());
}
