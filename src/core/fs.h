#pragma once
// File helpers. Every state file is replaced whole through write_atomic; logs grow one whole line
// per write(2) through append_line.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// "No such file or directory (os error 2)": the text of an errno value as the system's messages embed it.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Replaces the file at `target` with exactly `bytes`: a temporary file beside it (created with
// O_EXCL|O_NOFOLLOW), fsync, rename over the target, fsync of the folder. The target holds either
// its old or its new content at every instant. The folder must exist. Returns the OS error text of
// the failed step; the temporary file never outlives a failure.
//
// A replaced file keeps what it was: its mode and, where allowed, its owner go to the new file. A
// file with other hard links is written in place instead (space reserved first, then the bytes,
// then cut to length), so that every name keeps pointing at it; callers that need the old content
// back take their backup before. A link at the target is itself replaced, never what it points to.
// A write also removes the stale temporary files that interrupted writes left in the folder, when
// someone else changed the folder since this process last swept or wrote into it (see
// temp_files.h).
[[nodiscard]] std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes);
// As write_atomic, with the file ending up with exactly the given mode, new or replaced (for files
// that hold secrets: 0600).
[[nodiscard]] std::expected<void, std::string> write_atomic_mode(const std::filesystem::path& target, std::string_view bytes,
                                                                 unsigned mode);
// As write_atomic for the name `name` in the folder held open as `dir_fd`: the temporary file is
// made in that very folder, whatever its path names by now.
[[nodiscard]] std::expected<void, std::string> write_atomic_at(int dir_fd, std::string_view name, std::string_view bytes);

// What tells one state of a file from another: the file a name leads to (links followed), its size
// and its change and last-write times. Two looks that give equal identities saw the same content,
// unless a writer put the times back by hand.
struct FileIdentity {
  bool exists = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the open file `fd` (a file that cannot be looked at has none: `exists` false).
FileIdentity file_identity(int fd);
// The identity of what `name` in the folder `dir_fd` leads to now; `exists` false when nothing.
FileIdentity file_identity_at(int dir_fd, std::string_view name);

// The file-system calls behind write_atomic and read_file, POSIX style (-1 and errno on failure).
// The system's own set serves every caller; tests hand in one that records or fails calls. The
// forms by path default to the forms relative to a folder descriptor (AT_FDCWD), and those to the
// system.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int open(const char* path, int flags, unsigned mode);
  virtual int openat(int dir_fd, const char* name, int flags, unsigned mode);
  virtual long read(int fd, char* data, size_t size) = 0;
  virtual long write(int fd, const char* data, size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const char* from, const char* to);
  // Renames `from` to `to`, both names in the folder `dir_fd`.
  virtual int renameat(int dir_fd, const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int unlinkat(int dir_fd, const char* name);
};
FileCalls& system_file_calls();
// write_atomic through the given calls; `mode` as for write_atomic_mode, none to keep the target's
// (0644 for a new file).
[[nodiscard]] std::expected<void, std::string> write_atomic_with(FileCalls& calls, const std::filesystem::path& target,
                                                                 std::string_view bytes, std::optional<unsigned> mode);
[[nodiscard]] std::expected<void, std::string> write_atomic_at_with(FileCalls& calls, int dir_fd, std::string_view name,
                                                                    std::string_view bytes, std::optional<unsigned> mode);

// As write_atomic_at_with, only while `name` still leads to the file `expected` describes: looked at
// last thing before the rename (or before the write in place for a file with other hard links). A
// file that changed meanwhile is left as it is and the answer is false (no temporary left behind).
[[nodiscard]] std::expected<bool, std::string> write_atomic_at_unchanged(FileCalls& calls, int dir_fd,
                                                                         std::string_view name, std::string_view bytes,
                                                                         const FileIdentity& expected);

// Whole file as bytes.
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
[[nodiscard]] std::expected<std::string, std::string> read_file_with(FileCalls& calls, const std::filesystem::path& path);
// The rest of an open file, from its current offset.
[[nodiscard]] std::expected<std::string, std::string> read_rest(int fd);

// At most the first `max_bytes` bytes of a regular file, and whether the file held more. Anything
// that is not a regular file (a folder, a pipe, a device) is an error, so a reader never blocks on
// a pipe or pulls an endless device into memory.
struct FilePrefix {
  std::string bytes;
  bool truncated = false;
};
[[nodiscard]] std::expected<FilePrefix, std::string> read_file_prefix(const std::filesystem::path& path, size_t max_bytes);

// Appends `line` with one write(2) on an O_APPEND descriptor (the file is created when missing).
// A file whose last line lacks its line break (a writer died mid-line) first gets one, in the same
// write, so that the new record starts on a line of its own. Appenders take the file's lock
// (flock) around the look at the tail and the write.
[[nodiscard]] std::expected<void, std::string> append_line(const std::filesystem::path& path, std::string_view line);

// Creates the folder with all missing parents, then a probe file in it, then deletes the probe.
bool probe_dir_writable(const std::filesystem::path& dir);

}  // namespace velmo
