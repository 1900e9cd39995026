/*
 * Scans, copies and swaps whole installation folders, and rebuilds an installation from its
 * backup. Scanning and copying share for_each_entry, so both skip the backup's snapshot file and
 * both refuse links and special files. restore_from_backup joins the parts: it scans the backup,
 * copies it to a staging folder beside the installation, scans the copy, compares the two, flushes
 * to disk and only then swaps. Until that swap the installed folder is untouched, so a failure
 * needs only the staging folder removed.
 */
#include "update/install_tree.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/crash_points.h"
#include "update/rollback.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 1 << 20;

// Owns one descriptor and closes it on every return path. Copying is forbidden because two owners
// would close the same number twice; a negative value from a failed open is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Call this straight after the failed system call, before anything else can change errno. In a
// return statement the text is built before any Fd closes.
std::unexpected<std::string> errno_error() { return std::unexpected(os_error_text(errno)); }

// Calls `take` with each chunk read from `fd` until the end of the file.
template <typename Take>
std::expected<void, std::string> read_chunks(int fd, Take take) {
  // One buffer per thread: a tree of many small files would otherwise clear a fresh megabyte each.
  thread_local std::string buf(kChunk, '\0');
  for (;;) {
    // The buffer is reused by the next read, and only the first n bytes belong to this chunk, so
    // `take` must finish with them before it returns.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) return {};
    if (auto r = take(buf.data(), static_cast<size_t>(n)); !r) return r;
  }
}

// Finishes the hash, so the state cannot take more data without a new init. Each byte gives two
// digits, 10 becoming "0a", for 64 in total.
std::string hex_of(crypto_hash_sha256_state& st) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  std::string hex;
  for (unsigned char c : out) hex += fmt::format("{:02x}", c);
  return hex;
}

std::expected<std::string, std::string> sha256_of(const fs::path& path) {
  // O_NOFOLLOW makes the open fail if the file has become a link since the walk examined it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return errno_error();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  auto read = read_chunks(fd.get(), [&](const char* data, size_t size) -> std::expected<void, std::string> {
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(data), size);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return hex_of(st);
}

// Calls `visit` with each entry of `dir` and its lstat data, leaving out the backup's own snapshot
// file at the root; the first failure ends the walk.
template <typename Visit>
std::expected<void, std::string> for_each_entry(const fs::path& root, const fs::path& dir, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected(os_error_text(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(os_error_text(ec));
    const fs::path p = it->path();
    // Only the top level is filtered; a file of the same name deeper down is treated as part of
    // the tree. Recursive calls must therefore pass the original root on.
    if (dir == root && p.filename() == kBackupSnapshotName) continue;
    struct stat st {};
    // lstat describes a link itself, not its target, which is what lets the visitors refuse links.
    if (::lstat(p.c_str(), &st) != 0) return errno_error();
    if (auto r = visit(p, st); !r) return r;
  }
  return {};
}

std::expected<void, std::string> scan_dir(const fs::path& root, const fs::path& dir, TreeSnapshot& out,
                                          bool contents) {
  return for_each_entry(root, dir, [&](const fs::path& p, const struct stat& st) -> std::expected<void, std::string> {
    if (S_ISDIR(st.st_mode)) return scan_dir(root, p, out, contents);
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("目录含不支持的链接或特殊文件"));
    // Without `contents` the hash stays empty. Even an empty file has a 64-digit hash, so a
    // sizes-only snapshot never equals a full one that lists files.
    std::string hash;
    if (contents) {
      auto h = sha256_of(p);
      if (!h) return std::unexpected(h.error());
      hash = std::move(*h);
    }
    // Names are relative to the root so that trees in different places can be compared:
    // "/opt/app/bin/tool" under "/opt/app" becomes "bin/tool".
    out[p.lexically_relative(root).generic_string()] =
        FileFacts{static_cast<uint64_t>(st.st_size), std::move(hash), (st.st_mode & S_IXUSR) != 0};
    return {};
  });
}


// Flushes a folder, not a file: O_DIRECTORY rejects anything else. This is what makes a rename
// inside that folder durable.
std::expected<void, std::string> fsync_path(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return errno_error();
  return {};
}

// Copies one file; with `facts`, the bytes read are hashed on the way (one read serves both).
std::expected<void, std::string> copy_file_synced(const fs::path& src, const fs::path& dst, mode_t mode,
                                                  FileFacts* facts) {
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  uint64_t size = 0;
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return errno_error();
  // The mask strips the file-type bits from st_mode, turning 0100755 into 0755.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
  if (out.get() < 0) return errno_error();
  auto copied = read_chunks(in.get(), [&](const char* data, size_t n) -> std::expected<void, std::string> {
    if (facts) crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(data), n);
    size += n;
    // write may accept less than asked: if 600 of 1000 bytes go out, the next round sends the
    // remaining 400 from offset 600.
    for (size_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno_error();
      }
      done += static_cast<size_t>(w);
    }
    return {};
  });
  if (!copied) return copied;
  // The umask can remove bits at creation, and an existing file keeps its old mode. With umask
  // 022, 0775 is created as 0755, and this call restores 0775.
  if (::fchmod(out.get(), mode & 07777) != 0) return errno_error();
  // Filled in only after the whole copy succeeded, with the size counted from the bytes actually
  // read.
  if (facts) *facts = FileFacts{size, hex_of(hash), (mode & S_IXUSR) != 0};
  return {};
}

// `root` stays the top of the source during recursion, so the names put in `source` match those
// scan_dir produces.
std::expected<void, std::string> copy_dir(const fs::path& root, const fs::path& src, const fs::path& dst,
                                          TreeSnapshot* source) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  auto copied =
      for_each_entry(root, src, [&](const fs::path& p, const struct stat& st) -> std::expected<void, std::string> {
        const fs::path target = dst / p.filename();
        if (S_ISDIR(st.st_mode)) return copy_dir(root, p, target, source);
        if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("安装目录含不支持的链接或特殊文件"));
        if (!source) return copy_file_synced(p, target, st.st_mode, nullptr);
        FileFacts facts;
        if (auto r = copy_file_synced(p, target, st.st_mode, &facts); !r) return r;
        (*source)[p.lexically_relative(root).generic_string()] = std::move(facts);
        return {};
      });
  return copied;
}

}  // namespace

// Linux swaps the two names in one atomic step, so neither is ever absent. Both must exist and lie
// on the same file system. Returns 0, or -1 with errno set.
int exchange_folders(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

std::expected<void, std::string> sync_folder(const fs::path& dir) { return fsync_path(dir); }

// One syncfs call flushes the whole file system holding `path`, which spares a separate fsync for
// each copied file.
std::expected<void, std::string> sync_file_system(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (fd.get() < 0 || ::syncfs(fd.get()) != 0) return errno_error();
  return {};
}

std::expected<TreeSnapshot, std::string> scan_install_tree(const fs::path& root) {
  TreeSnapshot out;
  if (auto r = scan_dir(root, root, out, true); !r) return std::unexpected(r.error());
  return out;
}

std::expected<TreeSnapshot, std::string> scan_install_sizes(const fs::path& root) {
  TreeSnapshot out;
  if (auto r = scan_dir(root, root, out, false); !r) return std::unexpected(r.error());
  return out;
}

// Clearing first drops names from an earlier use. After a failure `source` may hold the files
// copied so far.
std::expected<void, std::string> copy_install_tree(const fs::path& src, const fs::path& dst, TreeSnapshot* source) {
  if (source) source->clear();
  return copy_dir(src, src, dst, source);
}

OrderedJson tree_snapshot_json(const TreeSnapshot& tree) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [name, f] : tree) {
    OrderedJson item = OrderedJson::object();
    item["size"] = f.size;
    item["sha256"] = f.sha256;
    item["executable"] = f.executable;
    out[name] = std::move(item);
  }
  return out;
}

bool compare_install_trees(const TreeSnapshot& a, const TreeSnapshot& b) { return a == b; }

// For "/opt/velmo", "staging" and 1700 this gives "/opt/velmo.staging-1700". The shared parent is
// what lets a later rename or exchange work in place. `install` must not end in a slash, or the
// name part would be empty.
fs::path sibling_folder(const fs::path& install, std::string_view kind, uint64_t ms) {
  return install.parent_path() / fmt::format("{}.{}-{}", install.filename().string(), kind, ms);
}

// Matches by name alone, whatever the time in it, so it must not run while a staging folder is in
// use. Folders marked "failed" are kept.
void remove_staging_leftovers(const fs::path& install) {
  const std::string prefix = install.filename().string() + ".staging-";
  std::error_code ec;
  fs::directory_iterator it(install.parent_path(), ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) {
      // A separate error code, because the loop stops when `ec` is set; one folder that cannot be
      // removed must not end the clean-up.
      std::error_code rec;
      fs::remove_all(it->path(), rec);
    }
}

std::expected<void, std::string> restore_from_backup(const ApplyState& state, std::string_view reason) {
  const fs::path install = fs::path(state.install_dir).lexically_normal();
  const fs::path backup(state.backup_dir);
  fs::path trimmed = install;
  // "/opt/velmo/" has no file name after its last slash, so the parent, "/opt/velmo", is taken.
  // For "/" the name is still empty and the restore is refused.
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  if (trimmed.filename().empty()) return std::unexpected(std::string("安装目录没有目录名"));

  // One timestamp serves both the staging and the failed folder, so their names show they belong
  // to the same restore.
  const uint64_t ms = now_ms();
  const fs::path staging = sibling_folder(trimmed, "staging", ms);
  // Valid only before the swap; afterwards the staging name holds the replaced installation. Its
  // own errors are dropped so that the original failure is the one reported.
  auto discard = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  // The backup is hashed before the copy and the copy is read again afterwards, so a file altered
  // or damaged in between shows up as a difference.
  auto expected_tree = scan_install_tree(backup);
  if (!expected_tree) return std::unexpected(fmt::format("恢复旧版目录失败，已尝试复原坏目录：{}", expected_tree.error()));
  crash_point("restore-copy");
  if (auto r = copy_install_tree(backup, staging); !r) {
    discard();
    return std::unexpected(fmt::format("恢复旧版目录失败，已尝试复原坏目录：{}", r.error()));
  }
  auto copied = scan_install_tree(staging);
  if (!copied || !compare_install_trees(*copied, *expected_tree)) {
    discard();
    return std::unexpected(fmt::format("恢复后校验失败，已尝试复原坏目录：{}", reason));
  }

  // The copy is on disk before it takes the installation's place.
  if (auto r = sync_file_system(staging); !r) {
    discard();
    return std::unexpected(fmt::format("恢复旧版目录失败，已尝试复原坏目录：{}", r.error()));
  }
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as present and takes the
  // exchange path.
  if (fs::exists(fs::symlink_status(trimmed, ec))) {
    if (exchange_folders(staging, trimmed) != 0) {
      // Saved first, because removing the staging folder can overwrite errno.
      const int err = errno;
      discard();
      return std::unexpected(fmt::format("移走坏安装目录失败：{}", os_error_text(err)));
    }
    crash_point("restore-after-swap");
    // The staging name now holds the replaced tree.
    fs::rename(staging, sibling_folder(trimmed, "failed", ms), ec);
  } else {
    // An exchange needs both names to exist; with nothing at the installation path, a plain rename
    // puts the copy there.
    fs::rename(staging, trimmed, ec);
    if (ec) {
      discard();
      return std::unexpected(fmt::format("恢复旧版目录失败，已尝试复原坏目录：{}", os_error_text(ec)));
    }
  }
  (void)fsync_path(trimmed.parent_path());
  // The restore is done; a log that cannot be written must not undo or stop it.
  (void)append_update_log(fs::path(state.state_dir) / "active.json", fmt::format("已恢复：{}", reason));
  return {};
}

}  // namespace velmo
