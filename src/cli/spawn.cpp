/*
 * Starts a child inside a job and hands its stream descriptors out apart from the job, which moves
 * into a shared CliChild. Both ways work on a copy of the command, and both take the descriptors
 * before the job is moved away.
 */
#include "cli/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/fs.h"

namespace velmo {

std::expected<SpawnedCli, std::string> spawn_cli_piped(const platform::ChildCommand& command) {
  platform::ChildCommand c = command;
  c.in = platform::StreamMode::Pipe;
  c.out = platform::StreamMode::Pipe;
  c.err = platform::StreamMode::Pipe;
  c.terminal.reset();
  auto job = platform::spawn_in_job(c);
  if (!job) return std::unexpected(job.error());
  SpawnedCli s;
  s.input_fd = job->take_stdin();
  s.output_fd = job->take_stdout();
  s.error_fd = job->take_stderr();
  s.child = std::make_shared<CliChild>(std::move(*job));
  return s;
}

std::expected<SpawnedCli, std::string> spawn_cli_in_terminal(const platform::ChildCommand& command, unsigned short cols,
                                                              unsigned short rows) {
  platform::ChildCommand c = command;
  c.terminal = platform::TerminalSize{rows, cols};
  auto job = platform::spawn_in_job(c);
  if (!job) return std::unexpected(job.error());
  // The job keeps its own handle to the master side (for resizes); input and output get one each.
  SpawnedCli s;
  // Separate duplicates let the writer and the reader each close their own. A failed duplication
  // is no error here: it leaves -1, so the caller must check both.
  s.input_fd = ::fcntl(job->terminal_fd(), F_DUPFD_CLOEXEC, 0);
  s.output_fd = ::fcntl(job->terminal_fd(), F_DUPFD_CLOEXEC, 0);
  s.child = std::make_shared<CliChild>(std::move(*job));
  return s;
}

}  // namespace velmo
