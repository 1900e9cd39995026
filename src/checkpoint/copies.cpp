#include "checkpoint/copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/fs.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;
constexpr unsigned kModeBits = 07777;

struct CopyFd {
  int fd = -1;
  explicit CopyFd(int f) : fd(f) {}
  CopyFd(const CopyFd&) = delete;
  CopyFd& operator=(const CopyFd&) = delete;
  ~CopyFd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_whole(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t w = ::write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    data += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

CopyFailure read_failure(int err) { return CopyFailure{true, os_error_text(err)}; }
CopyFailure write_failure(int err) { return CopyFailure{false, os_error_text(err)}; }

}  // namespace

std::expected<void, CopyFailure> copy_file_with_mode(const fs::path& from, const fs::path& to) {
  // Not blocking on a pipe that took the file's place since the scan.
  CopyFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return std::unexpected(read_failure(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(read_failure(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(read_failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));

  // A copy left in a reused folder may be read-only: it goes first.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return std::unexpected(write_failure(errno));
  CopyFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return std::unexpected(write_failure(errno));
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    const ssize_t r = ::read(in.fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(read_failure(errno));
    if (r == 0) break;
    if (!write_whole(out.fd, buf.data(), static_cast<size_t>(r))) return std::unexpected(write_failure(errno));
  }
  if (::fchmod(out.fd, (st.st_mode & kModeBits) | S_IRUSR) != 0) return std::unexpected(write_failure(errno));
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return std::unexpected(write_failure(errno));
  return {};
}

std::expected<KeptCopy, std::string> read_kept_copy(const fs::path& copy) {
  auto bytes = read_file(copy);
  if (!bytes) return std::unexpected(bytes.error());
  struct stat st {};
  if (::stat(copy.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  return KeptCopy{std::move(*bytes), static_cast<unsigned>(st.st_mode) & kModeBits};
}

std::expected<void, std::string> put_file_back(const fs::path& target, std::string_view bytes, unsigned mode) {
  // A file with other hard links is rewritten in place with its space reserved first, so a full
  // disk leaves it as it was; anything else is replaced whole.
  return write_atomic_mode(target, bytes, mode);
}

}  // namespace velmo
