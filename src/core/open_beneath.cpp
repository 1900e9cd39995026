#include "core/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include "core/path_guard.h"

namespace velmo {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one lookup

using Names = std::deque<std::string>;

// The names of a path text in order; empty names and "." are left out, ".." stays.
void push_names_front(Names& names, std::string_view text) {
  Names front;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    const std::string_view name = text.substr(i, j - i);
    if (!name.empty() && name != ".") front.emplace_back(name);
    i = j + 1;
  }
  names.insert(names.begin(), front.begin(), front.end());
}

std::expected<std::string, int> read_link_at(int dir, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The names below the root for an absolute link target, or EXDEV when it lies elsewhere.
std::expected<std::string, int> below_root(const BeneathRoot& root, const std::string& target) {
  const fs::path t = collapse_path(target);
  for (const fs::path* base : {&root.path, &root.real}) {
    if (base->empty() || !path_within(t, *base)) continue;
    if (auto rel = normalize_path(*base, t)) return *rel;
    return std::string();  // the root itself
  }
  return std::unexpected(EXDEV);
}

// The resolution by descriptor. `dir_result`: the path names a folder, opened for reading, created
// when missing and `create` is set; otherwise the last name is opened with `flags`.
class Walk {
 public:
  Walk(const BeneathRoot& root, bool create) : root_(root), create_(create) {}

  std::expected<UniqueFd, int> run(const fs::path& rel, bool dir_result, int flags, unsigned mode) {
    push_names_front(names_, rel.native());
    while (!names_.empty()) {
      std::string name = std::move(names_.front());
      names_.pop_front();
      if (name == "..") {
        if (stack_.empty()) return std::unexpected(EXDEV);
        stack_.pop_back();
        continue;
      }
      if (names_.empty() && !dir_result) return open_last(name, flags, mode);
      if (auto stepped = step_into(name); !stepped) return std::unexpected(stepped.error());
    }
    // The path ended on a folder (or on ".." / a link to a folder).
    const int f = ::openat(cur(), ".", dir_result ? O_RDONLY | O_DIRECTORY | O_CLOEXEC : flags | O_CLOEXEC, mode);
    if (f < 0) return std::unexpected(errno);
    return UniqueFd(f);
  }

 private:
  int cur() const { return stack_.empty() ? root_.fd.get() : stack_.back().get(); }

  std::expected<void, int> follow(const std::string& target) {
    if (++links_ > kMaxLinks) return std::unexpected(ELOOP);
    if (target.empty()) return std::unexpected(ENOENT);
    if (target.front() == '/') {
      auto rel = below_root(root_, target);
      if (!rel) return std::unexpected(rel.error());
      stack_.clear();
      push_names_front(names_, *rel);
      return {};
    }
    push_names_front(names_, target);
    return {};
  }

  // A folder on the way: entered, or a link spliced into the names still to go.
  std::expected<void, int> step_into(const std::string& name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      UniqueFd f(::openat(cur(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!f) {
        if (errno == ENOENT && create_ && attempt == 0) {
          if (::mkdirat(cur(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
          continue;
        }
        return std::unexpected(errno);
      }
      struct stat st {};
      if (::fstat(f.get(), &st) != 0) return std::unexpected(errno);
      if (S_ISLNK(st.st_mode)) {
        auto target = read_link_at(f.get(), "");
        if (!target) return std::unexpected(target.error());
        return follow(*target);
      }
      if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
      stack_.push_back(std::move(f));
      return {};
    }
    return std::unexpected(ENOENT);
  }

  std::expected<UniqueFd, int> open_last(const std::string& name, int flags, unsigned mode) {
    const bool follow_last = (flags & O_NOFOLLOW) == 0;
    for (;;) {
      const int f = ::openat(cur(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (f >= 0) return UniqueFd(f);
      // ELOOP with O_NOFOLLOW: the name is a link (O_PATH never reports it, so ask the name).
      if (errno != ELOOP || !follow_last) return std::unexpected(errno);
      auto target = read_link_at(cur(), name.c_str());
      if (!target) {
        if (target.error() != EINVAL) return std::unexpected(target.error());
        // Swapped back for something else meanwhile: try the name again, counted as a link.
        if (++links_ > kMaxLinks) return std::unexpected(ELOOP);
        continue;
      }
      if (auto f2 = follow(*target); !f2) return std::unexpected(f2.error());
      // The link's names are now ahead; resolve them with the same last-name rule.
      return run_rest(flags, mode);
    }
  }

  std::expected<UniqueFd, int> run_rest(int flags, unsigned mode) { return run(fs::path(), false, flags, mode); }

  const BeneathRoot& root_;
  bool create_;
  std::vector<UniqueFd> stack_;
  Names names_;
  int links_ = 0;
};

// openat2 with RESOLVE_BENEATH; nullopt when the walk has to decide (no such call, refused by a
// filter, an absolute link or a concurrent rename).
std::optional<std::expected<UniqueFd, int>> kernel_open(const BeneathRoot& root, const fs::path& rel, int flags,
                                                        unsigned mode) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* p = rel.empty() ? "." : rel.c_str();
  const long f = ::syscall(SYS_openat2, root.fd.get(), p, &how, sizeof how);
  if (f >= 0) return std::expected<UniqueFd, int>(UniqueFd(static_cast<int>(f)));
  const int err = errno;
  if (err == ENOSYS || err == EXDEV || err == EAGAIN || err == EPERM || err == E2BIG || err == EINVAL)
    return std::nullopt;
  return std::expected<UniqueFd, int>(std::unexpected(err));
#else
  (void)root, (void)rel, (void)flags, (void)mode;
  return std::nullopt;
#endif
}

}  // namespace

std::expected<BeneathRoot, int> open_root(const fs::path& root) {
  BeneathRoot r;
  r.fd = UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!r.fd) return std::unexpected(errno);
  r.path = collapse_path(root);
  std::error_code ec;
  r.real = fs::canonical(root, ec);
  if (ec) r.real.clear();
  return r;
}

std::expected<UniqueFd, int> open_beneath(const BeneathRoot& root, const fs::path& rel, int flags, unsigned mode,
                                          BeneathWay way) {
  if (way == BeneathWay::kKernelFirst)
    if (auto done = kernel_open(root, rel, flags, mode)) return std::move(*done);
  return Walk(root, false).run(rel, false, flags, mode);
}

std::expected<UniqueFd, int> open_dir_beneath(const BeneathRoot& root, const fs::path& rel, bool create,
                                              BeneathWay way) {
  if (way == BeneathWay::kKernelFirst) {
    if (auto done = kernel_open(root, rel, O_RDONLY | O_DIRECTORY, 0)) {
      if (*done || !(create && done->error() == ENOENT)) return std::move(*done);
    }
  }
  return Walk(root, create).run(rel, true, 0, 0);
}

}  // namespace velmo
