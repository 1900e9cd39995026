/*
 * Ends a server's process group and reaps its leader when the owning record is killed, reassigned
 * or destroyed, and holds the process-wide table of running servers.
 */
#include "mcp/running.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace velmo {

RunningServer& RunningServer::operator=(RunningServer&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

RunningServer::~RunningServer() { kill(); }

void RunningServer::kill() {
  // An empty record must stop here: with pid_ at -1 the second call below would signal every
  // process it is permitted to.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // Reaping leaves no zombie behind; a wait interrupted by a signal is repeated.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Guarded<RunningMcpServers>& running_mcp_servers() {
  static auto* table = new Guarded<RunningMcpServers>();  // lives for the process
  return *table;
}

}  // namespace velmo
