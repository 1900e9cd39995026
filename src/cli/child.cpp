#include "cli/child.h"

#include <cerrno>
#include <thread>

#include "core/fs.h"

namespace velmo {

std::optional<int> CliChild::exit_code() {
  std::lock_guard lk(mu_);
  if (!code_ && !ended_) code_ = job_.peek_exit();
  return code_;
}

std::optional<int> CliChild::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds step{1};
  while (true) {
    if (auto code = exit_code()) return code;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

void CliChild::end_job() {
  std::lock_guard lk(mu_);
  if (ended_) return;
  if (!code_) code_ = job_.peek_exit();
  job_.terminate_job();
  // A leader killed just now reports the kill as its code.
  for (std::chrono::milliseconds step{1}; !code_ && step < std::chrono::milliseconds(2000); step *= 2) {
    std::this_thread::sleep_for(step);
    code_ = job_.peek_exit();
  }
  job_.close_job();
  ended_ = true;
}

void CliChild::order_end() {
  // Whoever holds the lock longer than a moment is ending the job already (or sweeping what a lost
  // keeper left), so the order is not needed.
  std::unique_lock lk(mu_, std::chrono::milliseconds(20));
  if (!lk.owns_lock() || ended_) return;
  job_.terminate_job();
}

std::expected<void, std::string> CliChild::resize_terminal(unsigned short cols, unsigned short rows) {
  std::lock_guard lk(mu_);
  // A zero size is refused here: the kernel would take it and leave the program without a screen.
  if (cols == 0 || rows == 0) return std::unexpected(os_error_text(EINVAL));
  if (ended_) return std::unexpected(os_error_text(EBADF));
  errno = 0;
  if (!job_.resize_terminal(platform::TerminalSize{rows, cols})) return std::unexpected(os_error_text(errno ? errno : EBADF));
  return {};
}

}  // namespace velmo
