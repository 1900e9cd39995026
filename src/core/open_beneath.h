#pragma once
// Opening a path beneath a root folder held open, so that what was checked is what gets opened: a
// folder swapped for a link after a check cannot lead the open out of the root. Links are followed
// only while they stay beneath the root; a relative link is resolved where it lies, an absolute one
// counts when it names a place under the root's path (as given or real) and goes on from the root's
// descriptor. ".." never climbs above the root.
#include <expected>
#include <filesystem>
#include <string>

namespace velmo {

// An owned descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A root folder held open, with its path as given and its real location.
struct BeneathRoot {
  UniqueFd fd;
  std::filesystem::path path;
  std::filesystem::path real;
};

// Opens the folder `root` (links in its own path followed: the root itself is trusted). The error
// is an errno value.
[[nodiscard]] std::expected<BeneathRoot, int> open_root(const std::filesystem::path& root);

// How a path is resolved: the kernel's own beneath-resolution where it has it (falling back to the
// walk when it lacks it or refuses an absolute link the walk may accept), or always the walk, one
// name at a time by descriptor with O_NOFOLLOW.
enum class BeneathWay { kKernelFirst, kWalk };

// Opens `rel` (names below the root; "." and ".." allowed) with `flags` (O_CLOEXEC is added).
// A last name that is a link is followed beneath the root unless `flags` has O_NOFOLLOW. Errors
// are errno values: EXDEV for a path that would leave the root, ELOOP for too many links.
[[nodiscard]] std::expected<UniqueFd, int> open_beneath(const BeneathRoot& root, const std::filesystem::path& rel,
                                                        int flags, unsigned mode = 0,
                                                        BeneathWay way = BeneathWay::kKernelFirst);

// Opens the folder `rel` beneath the root for reading (usable for openat, fsync and listing),
// creating missing folders when `create` is set. Errors as for open_beneath.
[[nodiscard]] std::expected<UniqueFd, int> open_dir_beneath(const BeneathRoot& root, const std::filesystem::path& rel,
                                                            bool create, BeneathWay way = BeneathWay::kKernelFirst);

}  // namespace velmo
