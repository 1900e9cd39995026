#pragma once
// One running window application per user: the first start holds a flock on a lock file and
// listens on a Unix socket beside it; a later start finds the lock taken, asks the first one over
// the socket to show its window, and ends. Both live in $XDG_RUNTIME_DIR, else in a private 0700
// folder keyed by the user id.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace velmo::desktop {

// The error of `acquire` when another start holds the lock but does not answer.
inline constexpr const char* kInstanceUnanswered = "the running instance does not answer";

class SingleInstance {
 public:
  enum class Role { primary, secondary };

  // Takes the decision for `app_id`. A second start that cannot reach the first within `wait`
  // (it holds the lock but does not answer) is reported as an error.
  [[nodiscard]] static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
                    const std::string& app_id, std::chrono::milliseconds wait = std::chrono::seconds(5));

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

  // Primary: answers later starts on a thread of its own; `on_show` runs on that thread once per
  // later start, before that start is told to end.
  void listen(std::function<void()> on_show);

 private:
  SingleInstance() = default;
  void serve(const std::function<void()>& on_show);

  Role role_ = Role::primary;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::thread thread_;
};

// The folder for per-user runtime files: $XDG_RUNTIME_DIR when it is an absolute folder, else
// "velmo-<uid>" in the temporary folder, created 0700 and accepted only when it is ours and private.
[[nodiscard]] std::expected<std::filesystem::path, std::string> runtime_dir();

}  // namespace velmo::desktop
