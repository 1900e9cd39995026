/*
 * Uses short-lived IPv4 stream sockets on the loopback address, one to have the system assign a
 * port and one to test whether a port accepts a connection; nothing is kept between calls.
 */
#include "platform/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace velmo::platform {

namespace {

std::string system_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Closes the descriptor on every return path; an error text built from errno in a return statement
// is finished before this close can change errno.
struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<uint16_t, std::string> pick_loopback_port() {
  Socket s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::unexpected(fmt::format("找不到空闲端口：{}", system_text(errno)));
  sockaddr_in a = loopback_address(0);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd, 128) != 0)
    return std::unexpected(fmt::format("找不到空闲端口：{}", system_text(errno)));
  // The bind asked for port 0, so the assigned number has to be read back into `a`, in network
  // byte order.
  socklen_t len = sizeof a;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::unexpected(system_text(errno));
  return ntohs(a.sin_port);
}

bool probe_loopback_port(uint16_t port, std::chrono::milliseconds limit) {
  if (port == 0) return false;
  Socket s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return false;
  sockaddr_in a = loopback_address(port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  // A non-blocking connect normally reports EINPROGRESS while the handshake runs; another error is
  // final.
  if (errno != EINPROGRESS) return false;
  pollfd p{s.fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  // POLLOUT also wakes for a refused connection, so SO_ERROR decides: 0 means connected,
  // ECONNREFUSED that nobody listens.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace velmo::platform
