/*
 * Decides by a flock which start is the first, and lets later starts reach it over a Unix socket.
 * acquire either binds the socket as primary or gets an acknowledgement as secondary, retrying in
 * between. The primary must then call listen, whose thread runs serve; until then connections
 * queue up unanswered. The destructor stops that thread through a pipe before it closes anything.
 */
#include "platform/desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/dirs.h"

namespace velmo::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShowAck = "ok\n";
constexpr int kIoTimeoutMs = 2000;

std::string err_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool fill_addr(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // The >= leaves one byte for the terminating NUL, which the memset has already supplied.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

// Reads until `want` bytes or a newline arrive, or the time-out passes.
std::string read_line(int fd, size_t want, int timeout_ms) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.size() < want && (got.empty() || got.back() != '\n')) {
    // Recomputed on each round, so interrupted polls and partial reads share one time-out instead
    // of restarting it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[64];
    // Never asks for more than is still wanted, so the result cannot exceed `want`.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE that would
    // end the process.
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Connects and asks the first instance to show itself. True when it acknowledged.
bool ask_primary(const fs::path& sock) {
  sockaddr_un addr{};
  if (!fill_addr(sock, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    write_all(fd, kShowRequest);
    // The primary acknowledges after its on_show has returned, so true means the request was
    // carried out, not just received.
    ok = read_line(fd, kShowAck.size(), kIoTimeoutMs) == kShowAck;
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::expected<fs::path, std::string> runtime_dir() {
  if (auto v = platform::env_var("XDG_RUNTIME_DIR"); v && !v->empty()) {
    fs::path p(*v);
    std::error_code ec;
    if (p.is_absolute() && fs::is_directory(p, ec)) return p;
  }
  const fs::path p = platform::temp_dir() / fmt::format("velmo-{}", ::getuid());
  // An existing entry is not an error yet; the checks below decide whether it is acceptable.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(err_text(errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link under this name fails the folder test. Mode
  // 0750 is refused as well, because 0750 & 077 leaves 050.
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(err_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("{} is not a private folder of this user", p.string()));
  return p;
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(const std::string& app_id,
                                                                                    std::chrono::milliseconds wait) {
  auto dir = runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path lock_path = *dir / fmt::format("velmo-{}.lock", app_id);
  fs::path sock_path = *dir / fmt::format("velmo-{}.sock", app_id);
  // Checks the length before any lock is taken, so the later fill_addr for the same path cannot
  // fail.
  sockaddr_un probe{};
  if (!fill_addr(sock_path, probe)) return std::unexpected(fmt::format("socket path too long: {}", sock_path.string()));

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(err_text(errno));
    // Only the lock's holder may remove and rebind the socket path; without the lock, the unlink
    // below could take away a live primary's socket.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::unique_ptr<SingleInstance> si(new SingleInstance());
      si->role_ = Role::primary;
      // From here the object owns the lock, so the error returns below release it through the
      // destructor.
      si->lock_fd_ = fd;
      si->socket_path_ = sock_path;
      ::unlink(sock_path.c_str());  // a socket left by a start that ended without cleaning up
      const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (lfd < 0) return std::unexpected(err_text(errno));
      sockaddr_un addr{};
      fill_addr(sock_path, addr);
      // The socket file gets its permissions from the umask at bind. The umask belongs to the
      // whole process, so it is put back at once, and bind's errno is saved before that.
      const mode_t old = ::umask(077);
      const int b = ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      const int berr = errno;
      ::umask(old);
      if (b != 0 || ::listen(lfd, 8) != 0) {
        const int e = b != 0 ? berr : errno;
        ::close(lfd);
        return std::unexpected(err_text(e));
      }
      si->listen_fd_ = lfd;
      return si;
    }
    ::close(fd);
    if (ask_primary(sock_path)) {
      std::unique_ptr<SingleInstance> si(new SingleInstance());
      si->role_ = Role::secondary;
      si->socket_path_ = sock_path;
      return si;
    }
    // Checked after an attempt, so even a zero wait tries once. An attempt may itself take up to
    // kIoTimeoutMs for the reply, so the total can run past `wait`.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(std::string(kInstanceUnanswered));
    // The first instance holds the lock but is not listening yet (or just ended): try again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void SingleInstance::listen(std::function<void()> on_show) {
  if (role_ != Role::primary || listen_fd_ < 0 || thread_.joinable()) return;
  // The pipe must exist before the thread starts, because serve polls its read end.
  if (::pipe2(stop_fds_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this, on_show = std::move(on_show)] { serve(on_show); });
}

// Serves one connection at a time: a silent client holds up the others, and a stop, for at most
// kIoTimeoutMs. A slow on_show delays them too.
void SingleInstance::serve(const std::function<void()>& on_show) {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop wins over waiting connections.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id, so it does not depend on what the client sends.
    const bool same_user =
        ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    if (same_user && read_line(c, kShowRequest.size(), kIoTimeoutMs) == kShowRequest) {
      if (on_show) on_show();
      write_all(c, kShowAck);
    }
    ::close(c);
  }
}

SingleInstance::~SingleInstance() {
  // Joining waits for an on_show in progress, so the object must not be destroyed from on_show
  // itself.
  if (thread_.joinable()) {
    const char b = 1;
    (void)!::write(stop_fds_[1], &b, 1);
    thread_.join();
  }
  for (int fd : stop_fds_)
    if (fd >= 0) ::close(fd);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  // Released last: otherwise a new start could bind its own socket at this path and lose it to the
  // unlink above.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace velmo::desktop
