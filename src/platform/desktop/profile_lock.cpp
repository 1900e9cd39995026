/*
 * Guards a web view profile folder with a non-blocking flock and clears out processes still using
 * the folder. profile_locked only probes; hold_profile_lock creates the file and hands the locked
 * descriptor to a ProfileLock, whose lifetime is then that of the lock. kill_folder_holders goes
 * by the process table, not the lock file, so a caller that wants the lock afterwards has to take
 * it separately.
 */
#include "platform/desktop/profile_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velmo::desktop {

namespace fs = std::filesystem;

fs::path profile_lock_file(const fs::path& folder) { return folder / "EBWebView" / "lockfile"; }

// Opens without O_CREAT, so asking leaves no file behind. flock conflicts between separate opens,
// so a ProfileLock held by this same process also reads as locked.
bool profile_locked(const fs::path& folder) {
  const fs::path file = profile_lock_file(folder);
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  // With no file or folder there is nothing to hold; other failures, such as EACCES, count as
  // locked.
  if (fd < 0) return !(errno == ENOENT || errno == ENOTDIR);
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!locked) ::flock(fd, LOCK_UN);
  ::close(fd);
  return locked;
}

ProfileLock& ProfileLock::operator=(ProfileLock&& o) noexcept {
  if (this != &o) {
    // Gives up the lock held so far before taking over the other; the source becomes -1 so that
    // only one object closes the descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

ProfileLock::~ProfileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ProfileLock, std::string> hold_profile_lock(const fs::path& folder) {
  const fs::path file = profile_lock_file(folder);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value()));
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may overwrite errno, so it is kept first.
    const int e = errno;
    ::close(fd);
    return std::unexpected(fmt::format("{} (os error {})", std::strerror(e), e));
  }
  return ProfileLock(fd);
}

namespace {

std::vector<std::string> read_cmdline(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    // Each NUL ends an argument, and empty arguments are kept. An unreadable or empty file gives
    // no arguments and so matches nothing.
    if (all[i] == '\0') {
      args.emplace_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < all.size()) args.emplace_back(all.substr(start));
  return args;
}

// Gone, or a zombie waiting for its parent.
bool process_gone(const fs::path& proc_root, pid_t pid) {
  std::ifstream in(proc_root / std::to_string(pid) / "stat");
  if (!in) return true;
  std::string line;
  std::getline(in, line);
  // The process name may itself contain ")", hence the search from the end. In "42 (web) Z 1" the
  // last ")" is at index 7 and the state at 9.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

}  // namespace

HolderSweep kill_folder_holders(const fs::path& folder, std::chrono::milliseconds limit, const fs::path& proc_root) {
  HolderSweep out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string want = folder.string();
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  const pid_t self = ::getpid();
  const uid_t uid = ::getuid();

  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  if (ec) {
    out.error = fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value());
    return out;
  }
  std::vector<pid_t> victims;
  for (const auto& entry : it) {
    // Stopping here skips the wait below, even for processes already killed.
    if (std::chrono::steady_clock::now() >= deadline) {
      out.timed_out = true;
      return out;
    }
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // kill with pid 0 would signal this process's whole group, and 1 is init.
    if (pid == self || pid <= 1) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    bool match = false;
    for (auto& arg : read_cmdline(entry.path() / "cmdline")) {
      std::string_view a = arg;
      while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
      if (a == want) {
        match = true;
        break;
      }
    }
    if (match && ::kill(pid, SIGKILL) == 0) {
      victims.push_back(pid);
      ++out.killed;
    }
  }
  // SIGKILL returns before the process has ended, so its files may still be open. With no victims
  // the loop ends at once.
  for (;;) {
    bool all_gone = true;
    for (pid_t pid : victims)
      if (!process_gone(proc_root, pid)) all_gone = false;
    if (all_gone) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      out.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

}  // namespace velmo::desktop
