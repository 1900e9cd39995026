#pragma once
// The web view profile's lock: the running application holds an exclusive flock on
// "<folder>/EBWebView/lockfile" for as long as its web view uses the folder. A folder still locked
// at start-up is held by a left-over process; those are found by their command lines.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace velmo::desktop {

// "<folder>/EBWebView/lockfile".
std::filesystem::path profile_lock_file(const std::filesystem::path& folder);

// True when the folder's profile is locked by someone else: the lock file exists and cannot be
// locked exclusively without waiting (or cannot be opened for another reason than its absence).
bool profile_locked(const std::filesystem::path& folder);

// Holds the profile lock until destroyed.
class ProfileLock {
 public:
  ProfileLock() = default;
  explicit ProfileLock(int fd) : fd_(fd) {}
  ProfileLock(ProfileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ProfileLock& operator=(ProfileLock&& o) noexcept;
  ~ProfileLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates the lock file (and its folder) and takes the lock without waiting.
[[nodiscard]] std::expected<ProfileLock, std::string> hold_profile_lock(const std::filesystem::path& folder);

struct HolderSweep {
  unsigned killed = 0;     // processes that were sent SIGKILL
  bool timed_out = false;  // the sweep ran past its limit and stopped
  std::string error;       // the process list could not be read
};

// Kills every process of this user, except this one, whose command line holds `folder` as one
// whole argument, and waits (within `limit`, polling) for them to be gone.
HolderSweep kill_folder_holders(const std::filesystem::path& folder, std::chrono::milliseconds limit,
                                const std::filesystem::path& proc_root = "/proc");

}  // namespace velmo::desktop
