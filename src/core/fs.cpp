/*
 * Replaces, reads and appends to files on POSIX descriptors, reporting a failed step as the
 * system's error text. The write_atomic variants all end in write_atomic_checked, which works on
 * an open folder descriptor and either overwrites a hard-linked file in place or writes a
 * temporary file and renames it over the name. Whole-file reads and atomic writes send their main
 * calls through a FileCalls object, so a test can make a single step fail. Prefix reads and the
 * opening of logs go straight to the system.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "core/temp_files.h"

namespace velmo {

namespace fs = std::filesystem;

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) {
  // Both categories carry errno numbers on POSIX, so their values can share the errno wording;
  // another category has its own numbering and gives only its message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Repeats until everything is written, because write may accept only part: with 10 bytes and a
// first result of 4, the next call starts at offset 4 with 6 left. On false, errno is still that
// of the failed write, and earlier bytes may already be in the file.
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
  long read(int fd, char* data, size_t size) override { return ::read(fd, data, size); }
  long write(int fd, const char* data, size_t size) override { return ::write(fd, data, size); }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
};

// A descriptor opened through `calls`, closed through them.
struct CallsFd {
  FileCalls& calls;
  int fd = -1;
  ~CallsFd() {
    if (fd >= 0) calls.close(fd);
  }
  // Closes now; false (errno set) when the close failed.
  bool close_now() {
    // The field is cleared before the close, so the destructor does not close the same number
    // again, which by then may belong to a file opened by another thread.
    const int f = fd;
    fd = -1;
    return calls.close(f) == 0;
  }
};

// Gives the new file the owner (where allowed: a user may at least keep a group of theirs) and the
// mode of the old one, or the mode asked for. The owner goes first: a change of owner clears set-id
// bits. Best effort: a file system without owners or modes refuses both, and the new file then keeps
// the private mode it was made with.
void take_over(int fd, const struct stat* old, std::optional<unsigned> mode) {
  if (old != nullptr && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
    if (::fchown(fd, old->st_uid, old->st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old->st_gid);
  }
  // An explicit mode wins over the old file's. fchmod is not narrowed by the umask, unlike the
  // mode given at creation, so the bits come out exactly. The mask drops the file-type bits:
  // 0100644 becomes 0644.
  if (mode) (void)::fchmod(fd, static_cast<mode_t>(*mode & 07777));
  else if (old != nullptr) (void)::fchmod(fd, old->st_mode & 07777);
}

// kNotLinked means nothing was written, and the caller goes on with the temporary file and rename
// instead.
enum class InPlace { kDone, kNotLinked };

// Writes over a file with other hard links, keeping its inode. Space is reserved before a byte
// changes, so a full disk leaves the old content whole.
std::expected<InPlace, std::string> write_in_place(FileCalls& calls, int dir_fd, const char* name,
                                                   std::string_view bytes, std::optional<unsigned> mode) {
  CallsFd f{calls};
  // There is no O_TRUNC here, since the old content must survive until space is reserved.
  // O_NOFOLLOW refuses a link put at the name meanwhile, and O_NONBLOCK keeps the open from
  // hanging on a pipe put there.
  f.fd = calls.openat(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (f.fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return InPlace::kNotLinked;  // changed meanwhile
  if (!bytes.empty()) {
    // The three tolerated errors are taken to mean that reserving is not supported here, and the
    // write then goes ahead without it. Others, such as ENOSPC, stop before any old byte is
    // touched.
    if (::fallocate(f.fd, 0, 0, static_cast<off_t>(bytes.size())) != 0 && errno != EOPNOTSUPP && errno != EINVAL &&
        errno != ENOSYS)
      return std::unexpected(os_error_text(errno));
  }
  if (!write_all(calls, f.fd, bytes)) return std::unexpected(os_error_text(errno));
  // Cuts off what is left of a longer old content: writing 40 bytes over 100 would otherwise leave
  // the last 60 in place.
  if (::ftruncate(f.fd, static_cast<off_t>(bytes.size())) != 0) return std::unexpected(os_error_text(errno));
  if (mode) (void)::fchmod(f.fd, static_cast<mode_t>(*mode & 07777));
  if (calls.fsync(f.fd) != 0) return std::unexpected(os_error_text(errno));
  // Some file systems report a failed write only at close, so the result counts as part of the
  // write.
  if (!f.close_now()) return std::unexpected(os_error_text(errno));
  return InPlace::kDone;
}

}  // namespace

// The path forms go through the virtual descriptor forms, so a subclass that overrides only
// openat, renameat or unlinkat also catches calls made by path.
int FileCalls::open(const char* path, int flags, unsigned mode) { return openat(AT_FDCWD, path, flags, mode); }
int FileCalls::openat(int dir_fd, const char* name, int flags, unsigned mode) {
  return ::openat(dir_fd, name, flags, mode);
}
int FileCalls::rename(const char* from, const char* to) { return renameat(AT_FDCWD, from, to); }
int FileCalls::renameat(int dir_fd, const char* from, const char* to) { return ::renameat(dir_fd, from, dir_fd, to); }
int FileCalls::unlink(const char* path) { return unlinkat(AT_FDCWD, path); }
int FileCalls::unlinkat(int dir_fd, const char* name) { return ::unlinkat(dir_fd, name, 0); }

FileCalls& system_file_calls() {
  static SystemFileCalls calls;
  return calls;
}

std::expected<void, std::string> write_atomic(const fs::path& target, std::string_view bytes) {
  return write_atomic_with(system_file_calls(), target, bytes, std::nullopt);
}

std::expected<void, std::string> write_atomic_mode(const fs::path& target, std::string_view bytes, unsigned mode) {
  return write_atomic_with(system_file_calls(), target, bytes, mode);
}

std::expected<void, std::string> write_atomic_at(int dir_fd, std::string_view name, std::string_view bytes) {
  return write_atomic_at_with(system_file_calls(), dir_fd, name, bytes, std::nullopt);
}

std::expected<void, std::string> write_atomic_with(FileCalls& calls, const fs::path& target, std::string_view bytes,
                                                   std::optional<unsigned> mode) {
  // A path ending in a slash, such as "a/b/", has no file name and is refused as a folder. A bare
  // name such as "x" gets "." as its folder.
  if (!target.has_filename()) return std::unexpected(os_error_text(EISDIR));
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  CallsFd d{calls};
  d.fd = calls.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (d.fd < 0) return std::unexpected(os_error_text(errno));
  return write_atomic_at_with(calls, d.fd, target.filename().native(), bytes, mode);
}

namespace {

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.exists = true;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  // Seconds and nanoseconds are joined into one count: 5 s and 7 ns give 5'000'000'007.
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return id;
}

// The atomic write; with `expected`, only while the name still leads to that file (false when not).
std::expected<bool, std::string> write_atomic_checked(FileCalls& calls, int dir_fd, std::string_view name_view,
                                                      std::string_view bytes, std::optional<unsigned> mode,
                                                      const FileIdentity* expected) {
  const std::string name(name_view);
  // The name must be a single component, so that the temporary file and the rename stay inside the
  // folder held open as dir_fd.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::unexpected(os_error_text(EINVAL));
  sweep_folder_once(dir_fd);
  auto unchanged = [&] { return expected == nullptr || file_identity_at(dir_fd, name) == *expected; };

  struct stat old {};
  // Looks at the name itself without following a link. A link therefore does not count as a file
  // being replaced, and the mode and owner of what it points to are not carried over.
  auto regular_now = [&] { return ::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode); };
  bool replacing = regular_now();
  if (replacing && old.st_nlink > 1) {
    // The identity is compared here because writing in place has no later rename that could be
    // held back.
    if (!unchanged()) return false;
    auto done = write_in_place(calls, dir_fd, name.c_str(), bytes, mode);
    if (!done) return std::unexpected(done.error());
    if (*done == InPlace::kDone) return true;
    // The file lost its other links or its type since the first look, so `old` is filled again
    // before its mode and owner are handed to the new file.
    replacing = regular_now();
  }

  const std::string tmp = temp_name();
  // Takes the error by value, so the caller's errno is read before unlinkat can overwrite it.
  auto fail = [&](int err) -> std::expected<bool, std::string> {
    calls.unlinkat(dir_fd, tmp.c_str());
    return std::unexpected(os_error_text(err));
  };
  {
    CallsFd f{calls};
    // A file that is being replaced starts private and takes the old mode once it is its owner's.
    const unsigned create_mode = mode.value_or(replacing ? 0600 : 0644);
    f.fd = calls.openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    // Returns without fail(), because no temporary file was made here; after EEXIST the name would
    // belong to someone else.
    if (f.fd < 0) return std::unexpected(os_error_text(errno));
    if (!write_all(calls, f.fd, bytes)) return fail(errno);
    take_over(f.fd, replacing ? &old : nullptr, mode);
    // The bytes reach the disk before the name points at them.
    if (calls.fsync(f.fd) != 0) return fail(errno);
    if (!f.close_now()) return fail(errno);
  }
  // Checked only after the slow writing and syncing, so that a change made during them is still
  // noticed.
  if (!unchanged()) {
    calls.unlinkat(dir_fd, tmp.c_str());
    return false;
  }
  if (calls.renameat(dir_fd, tmp.c_str(), name.c_str()) != 0) return fail(errno);
  note_folder_written(dir_fd);
  // Make the rename itself durable; a failure here does not undo a completed replacement.
  (void)calls.fsync(dir_fd);
  return true;
}

}  // namespace

FileIdentity file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return identity_of(st);
}

FileIdentity file_identity_at(int dir_fd, std::string_view name) {
  struct stat st {};
  // A failed look gives the default identity, and two of those compare equal. An `expected` with
  // `exists` false thus lets the write through only while the name still leads to nothing that can
  // be looked at.
  if (::fstatat(dir_fd, std::string(name).c_str(), &st, 0) != 0) return {};
  return identity_of(st);
}

std::expected<void, std::string> write_atomic_at_with(FileCalls& calls, int dir_fd, std::string_view name,
                                                      std::string_view bytes, std::optional<unsigned> mode) {
  // Without an expected identity the answer cannot be false, so the bool carries no news and is
  // dropped.
  auto done = write_atomic_checked(calls, dir_fd, name, bytes, mode, nullptr);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<bool, std::string> write_atomic_at_unchanged(FileCalls& calls, int dir_fd, std::string_view name,
                                                           std::string_view bytes, const FileIdentity& expected) {
  return write_atomic_checked(calls, dir_fd, name, bytes, std::nullopt, &expected);
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  return read_file_with(system_file_calls(), path);
}

namespace {

std::expected<std::string, std::string> read_all(FileCalls& calls, int fd) {
  struct stat st {};
  // Opening a folder read-only succeeds, so it is turned away here by its type.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  std::string out;
  // The size is only a hint for the allocation. Files under /proc report 0 yet have content, and a
  // file can grow, so the loop reads until read returns 0.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const long n = calls.read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_file_with(FileCalls& calls, const fs::path& path) {
  CallsFd f{calls};
  f.fd = calls.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (f.fd < 0) return std::unexpected(os_error_text(errno));
  return read_all(calls, f.fd);
}

// The caller keeps the descriptor and must close it; its offset is left where reading stopped.
std::expected<std::string, std::string> read_rest(int fd) { return read_all(system_file_calls(), fd); }

std::expected<FilePrefix, std::string> read_file_prefix(const fs::path& path, size_t max_bytes) {
  Fd f;
  // O_NONBLOCK lets the open of a pipe without a writer return at once, so that the type check
  // below can refuse it.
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
    // The first buffer follows the reported size; when it is used up, it grows by up to 64 KiB but
    // not past max_bytes. A 10-byte file with a limit of 100000 gets 10 bytes, then 65546, and is
    // cut back to 10 at the end.
    if (!full && have == out.bytes.size()) out.bytes.resize(std::min(max_bytes, have + 65536));
    // At the limit, one more byte is read into `probe` just to learn whether the file goes on.
    // With a limit of 4, "abcde" is truncated and "abcd" is not.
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
  // Read access is needed only for the look at the last byte; O_APPEND puts each write at the
  // current end of the file.
  f.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // A log this process may only write to is appended without the look at its tail.
  if (f.fd < 0 && errno == EACCES) {
    f.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (f.fd >= 0) {
      if (!write_all(system_file_calls(), f.fd, line)) return std::unexpected(os_error_text(errno));
      return {};
    }
  }
  if (f.fd < 0) return std::unexpected(os_error_text(errno));
  // Released when the descriptor closes.
  while (::flock(f.fd, LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(os_error_text(errno));
  // Starting from a line break makes an empty file count as properly ended, so its first line gets
  // no break in front.
  char last = '\n';
  if (st.st_size > 0 && ::pread(f.fd, &last, 1, st.st_size - 1) != 1) return std::unexpected(os_error_text(errno));
  // A line that starts with its own break needs no other. After a tail of "ab", the line "c\n"
  // goes out as "\nc\n", built in one string so that break and record are handed to the same
  // write.
  if (last != '\n' && !line.empty() && line.front() != '\n') {
    std::string closed;
    closed.reserve(line.size() + 1);
    closed += '\n';
    closed += line;
    if (!write_all(system_file_calls(), f.fd, closed)) return std::unexpected(os_error_text(errno));
    return {};
  }
  if (!write_all(system_file_calls(), f.fd, line)) return std::unexpected(os_error_text(errno));
  return {};
}

bool probe_dir_writable(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  const fs::path probe = dir / ".velmo-write-probe";
  {
    // Being able to open the probe for writing is the whole test, and no bytes are written. The
    // inner scope closes the stream before the file is removed.
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return false;
  }
  // A probe that cannot be deleted does not change the answer; the next call opens the same name
  // again with trunc.
  fs::remove(probe, ec);
  return true;
}

}  // namespace velmo
