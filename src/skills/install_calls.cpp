/*
 * Forwards the single file-system steps to the matching system calls, so that their results and
 * errno reach the installers unchanged. The steps are virtual and write_all goes through them, so
 * a derived set can fail a write in the middle of an installation.
 */
#include "skills/install_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmo {

int InstallCalls::mkdir(const char* path, unsigned mode) { return ::mkdir(path, mode); }
int InstallCalls::open(const char* path, int flags, unsigned mode) { return ::open(path, flags, mode); }
long InstallCalls::write(int fd, const char* data, size_t size) { return ::write(fd, data, size); }
int InstallCalls::fsync(int fd) { return ::fsync(fd); }
int InstallCalls::close(int fd) { return ::close(fd); }
int InstallCalls::rename(const char* from, const char* to) { return ::rename(from, to); }
int InstallCalls::exchange(const char* a, const char* b) {
  return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}
int InstallCalls::unlink(const char* path) { return ::unlink(path); }

bool InstallCalls::remove_tree(const std::filesystem::path& path) {
  // remove_all does not follow links: a link is unlinked, its target left alone.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  std::error_code gone;
  // The path itself is looked at again instead of trusting remove_all's error: an entry that was
  // already absent counts as success.
  return std::filesystem::symlink_status(path, gone).type() == std::filesystem::file_type::not_found;
}

InstallCalls& system_install_calls() {
  static InstallCalls calls;
  return calls;
}

bool write_all(InstallCalls& calls, int fd, const char* bytes, size_t size) {
  while (size > 0) {
    // A write may take fewer bytes than asked: if 4 of 10 go out, the next round starts at byte 4
    // with 6 left.
    const long n = calls.write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace velmo
