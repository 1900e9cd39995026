#pragma once
#include <string>
#include <vector>

namespace velmo {

// "--eval-run <sandbox> <log path> <prompt>": one headless agent turn. Returns the exit code.
int eval_run_main(const std::vector<std::string>& args);

}  // namespace velmo
