#pragma once
// Counting what is left of a job from outside: the live processes that carry a token in their
// command line. Shared by the job tests and the jobs benchmark.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmo::testing {

// Live processes whose command line holds `token` (zombies count as gone).
inline std::size_t live_with_token(const std::string& token) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    std::stringstream args;
    args << cmd.rdbuf();
    if (args.str().find(token) == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') ++count;
  }
  return count;
}

}  // namespace velmo::testing
