#pragma once
// Starting a CLI child inside a job: with pipes for its three streams (stream-json sessions) or in
// a pseudo terminal of its own (the terminal).
#include <expected>
#include <memory>
#include <string>

#include "cli/child.h"
#include "platform/child_process.h"

namespace velmo {

struct SpawnedCli {
  std::shared_ptr<CliChild> child;
  int input_fd = -1;   // our end of its standard input (the pty master in terminal mode)
  int output_fd = -1;  // its standard output (a second handle to the master in terminal mode)
  int error_fd = -1;   // its standard error (none in terminal mode)
};

// Pipes for all three streams; the child runs in its own session without a controlling terminal.
[[nodiscard]] std::expected<SpawnedCli, std::string> spawn_cli_piped(const platform::ChildCommand& command);
// A pseudo terminal of `cols` x `rows` as the child's controlling terminal and its three streams.
[[nodiscard]] std::expected<SpawnedCli, std::string> spawn_cli_in_terminal(const platform::ChildCommand& command,
                                                                          unsigned short cols, unsigned short rows);

}  // namespace velmo
