#pragma once
// Runs a program to its end with its standard output captured. The program is started with
// posix_spawnp and an argv array (never through a shell); its input and error output go to
// /dev/null. While it runs, the caller's stop flag is looked at every 100 ms: a raised flag kills
// the child and ends the run with an error.
#include <atomic>
#include <expected>
#include <string>
#include <vector>

namespace velmo::platform {

struct CapturedRun {
  int exit_code = -1;  // -1 when the child ended through a signal
  std::string out;     // standard output, bytes as written
};

// `argv[0]` is looked up on PATH. Errors: "无法启动 {}：{}" (the program, the OS error), "已停止"
// when the stop flag ended the run, or the OS error of the pipe.
[[nodiscard]] std::expected<CapturedRun, std::string> run_captured(const std::vector<std::string>& argv,
                                                                   const std::atomic<bool>* stop = nullptr);

}  // namespace velmo::platform
