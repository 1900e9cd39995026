#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"

namespace velmo {

namespace fs = std::filesystem;

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

namespace {

std::atomic<uint64_t> g_tmp_counter{0};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(FileCalls& calls, int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const long n = calls.write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

class SystemFileCalls final : public FileCalls {
 public:
  int open(const char* path, int flags, unsigned mode) override { return ::open(path, flags, mode); }
  long read(int fd, char* data, size_t size) override { return ::read(fd, data, size); }
  long write(int fd, const char* data, size_t size) override { return ::write(fd, data, size); }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
};

// A descriptor opened through `calls`, closed through them.
struct CallsFd {
  FileCalls& calls;
  int fd = -1;
  ~CallsFd() {
    if (fd >= 0) calls.close(fd);
  }
};

}  // namespace

FileCalls& system_file_calls() {
  static SystemFileCalls calls;
  return calls;
}

std::expected<void, std::string> write_atomic(const fs::path& target, std::string_view bytes) {
  return write_atomic_mode(target, bytes, 0644);
}

std::expected<void, std::string> write_atomic_mode(const fs::path& target, std::string_view bytes, unsigned mode) {
  return write_atomic_with(system_file_calls(), target, bytes, mode);
}

std::expected<void, std::string> write_atomic_with(FileCalls& calls, const fs::path& target, std::string_view bytes,
                                                   unsigned mode) {
  std::string name = target.has_filename() ? decode_utf8_lossy(target.filename().native()) : std::string("file");
  const auto tmp_name = fmt::format(".{}.velmo-tmp-{}-{}-{}", name, ::getpid(), wall_subsec_nanos(),
                                    g_tmp_counter.fetch_add(1, std::memory_order_relaxed));
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path tmp = dir / tmp_name;

  auto fail = [&](int err) -> std::expected<void, std::string> {
    calls.unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  };

  {
    CallsFd f{calls};
    f.fd = calls.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (f.fd < 0) return std::unexpected(os_error_text(errno));
    if (!write_all(calls, f.fd, bytes)) return fail(errno);
    // The bytes reach the disk before the name points at them.
    if (calls.fsync(f.fd) != 0) return fail(errno);
    const int fd = f.fd;
    f.fd = -1;
    if (calls.close(fd) != 0) return fail(errno);
  }
  if (calls.rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here does not undo a completed replacement.
  CallsFd d{calls};
  d.fd = calls.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (d.fd >= 0) calls.fsync(d.fd);
  return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  return read_file_with(system_file_calls(), path);
}

std::expected<std::string, std::string> read_file_with(FileCalls& calls, const fs::path& path) {
  CallsFd f{calls};
  f.fd = calls.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (f.fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const long n = calls.read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::expected<FilePrefix, std::string> read_file_prefix(const fs::path& path, size_t max_bytes) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error_text(EINVAL));
  FilePrefix out;
  out.bytes.resize(std::min<size_t>(max_bytes, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0));
  size_t have = 0;
  char probe = 0;
  for (;;) {
    const bool full = have == max_bytes;
    if (!full && have == out.bytes.size()) out.bytes.resize(std::min(max_bytes, have + 65536));
    char* dst = full ? &probe : out.bytes.data() + have;
    const size_t room = full ? 1 : out.bytes.size() - have;
    const ssize_t n = ::read(f.fd, dst, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    if (full) {
      out.truncated = true;
      break;
    }
    have += static_cast<size_t>(n);
  }
  out.bytes.resize(have);
  return out;
}

std::expected<void, std::string> append_line(const fs::path& path, std::string_view line) {
  Fd f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (f.fd < 0) return std::unexpected(os_error_text(errno));
  if (!write_all(system_file_calls(), f.fd, line)) return std::unexpected(os_error_text(errno));
  return {};
}

bool probe_dir_writable(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  const fs::path probe = dir / ".velmo-write-probe";
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return false;
  }
  fs::remove(probe, ec);
  return true;
}

}  // namespace velmo
