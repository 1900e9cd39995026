#pragma once
// The file-system steps of the two installers, POSIX style (-1 and errno on failure). The system's
// own set serves the program; tests derive from it and fail one step, since they run as root and
// permission bits cannot make a step fail.
#include <cstddef>
#include <filesystem>

namespace velmo {

class InstallCalls {
 public:
  virtual ~InstallCalls() = default;
  virtual int mkdir(const char* path, unsigned mode);
  virtual int open(const char* path, int flags, unsigned mode);
  virtual long write(int fd, const char* data, size_t size);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  // Swaps two existing entries in one step (renameat2 with RENAME_EXCHANGE).
  virtual int exchange(const char* a, const char* b);
  virtual int unlink(const char* path);
  // Deletes a tree without following links (a link is removed, never its target). True when
  // nothing is left at the path.
  virtual bool remove_tree(const std::filesystem::path& path);
};

InstallCalls& system_install_calls();

// Writes all of `bytes` to `fd` through `calls`; false with errno set on failure.
bool write_all(InstallCalls& calls, int fd, const char* bytes, size_t size);

}  // namespace velmo
