#pragma once
// The process entry's choice of mode: the first argument alone decides, by exact equality.
#include <functional>
#include <string>
#include <vector>

namespace velmo {

using ModeEntry = std::function<int(const std::vector<std::string>& args)>;

struct ModeTable {
  ModeEntry apply_update;        // "--apply-update"
  ModeEntry eval_run;            // "--eval-run"
  ModeEntry rollback;            // "--rollback"
  std::function<int()> run_app;  // anything else
};

// Routes the arguments after the program path. Returns the process exit code.
int route_main(const std::vector<std::string>& args, const ModeTable& table);

// Converts argv[1..]. After a mode flag every argument must be valid UTF-8: returns false and
// writes a message to stderr otherwise (the caller exits with code 2). Arguments of the window
// application are only decoded lossily (they are ignored anyway).
bool collect_args(int argc, char** argv, std::vector<std::string>& out);

}  // namespace velmo
