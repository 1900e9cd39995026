#pragma once
// The table of running MCP servers: session key -> that session's server table. The process-wide
// table is behind a poisonable mutex; each session's table has a mutex of its own that a running
// tool call holds while it talks to a server, so shutdown only tries it and never waits.
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/guarded.h"

namespace velmo {

// One running server. It owns its child process: the child is killed (with its process group)
// when the record is released.
class RunningServer {
 public:
  RunningServer() = default;
  explicit RunningServer(pid_t pid) : pid_(pid) {}
  RunningServer(RunningServer&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  RunningServer& operator=(RunningServer&& o) noexcept;
  ~RunningServer();

  pid_t pid() const { return pid_; }
  // Kills the child and its process group and reaps it; a failure is ignored.
  void kill();

 private:
  pid_t pid_ = -1;
};

struct McpServerTable {
  std::mutex mutex;  // held by users of the servers; shutdown only try_locks it
  bool closed = false;
  std::map<std::string, RunningServer> servers;
};

using RunningMcpServers = std::map<std::string, std::shared_ptr<McpServerTable>>;

// The process-wide table, created on first use.
Guarded<RunningMcpServers>& running_mcp_servers();

}  // namespace velmo
