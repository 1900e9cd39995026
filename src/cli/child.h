#pragma once
// A CLI child with its job, shared by its record and the standard-output reader: either may look at
// the leader's exit or end the job, from any thread.
#include <chrono>
#include <expected>
#include <string>
#include <mutex>
#include <optional>

#include "platform/child_process.h"

namespace velmo {

class CliChild {
 public:
  explicit CliChild(platform::JobChild job) : job_(std::move(job)) {}

  // The leader's exit code once it has ended (its status, or 128 + the signal); nothing while it runs.
  std::optional<int> exit_code();
  // Waits up to `limit` for the leader's end; its code, or nothing when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Ends every process of the job and reaps them, the leader last. Repeats do nothing.
  void end_job();
  // Sends the job its kill order and returns at once, without waiting for anything: the processes
  // die while the caller goes on, and a later end_job() only waits for them and lets go of the job.
  void order_end();
  // Sets the window size of the job's pseudo-terminal; the system's error text on failure.
  [[nodiscard]] std::expected<void, std::string> resize_terminal(unsigned short cols, unsigned short rows);

 private:
  std::timed_mutex mu_;
  platform::JobChild job_;
  std::optional<int> code_;
  bool ended_ = false;
};

}  // namespace velmo
