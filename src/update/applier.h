#pragma once
// The "--apply-update" runner: backs up the installation, unpacks the verified package beside it,
// swaps it in with one exchange, starts the new version and waits for its health mark; a version
// that never becomes healthy is undone and blocked.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "update/install_tree.h"
#include "update/runner_support.h"

namespace velmo {

struct ApplierOptions {
  std::string pubkey;  // the build's update key (base64 of the minisign public-key file)
  std::chrono::milliseconds release_timeout = kExeReleaseTimeout;
  std::chrono::milliseconds health_timeout{120'000};
  std::chrono::milliseconds health_poll{500};
  std::chrono::milliseconds claim_poll{50};
  FolderExchange exchange = exchange_folders;  // the probe's and the swap's (tests make it fail)
};

int apply_update_with(const std::vector<std::string>& args, const ApplierOptions& options);

// Unpacks a gzip tar into `dest` (created, must not exist): regular files and folders only, no
// absolute names, no "..". Not synced: the caller flushes the file system before relying on it. The
// reason on failure.
std::expected<void, std::string> unpack_package(std::string_view archive, const std::filesystem::path& dest);

// Whether the marker file appears before the child ends or the time runs out; on time-out the
// child's process group is killed. The child is reaped unless it is still running at success.
bool wait_for_health_file(const std::filesystem::path& marker, pid_t child, std::chrono::milliseconds timeout,
                          std::chrono::milliseconds poll);

}  // namespace velmo
