#include "agent/mcp_launch.h"

#include "mcp/running.h"

namespace velmo {

std::vector<Json> prepare_mcp_tools(EventSink&, const std::string&, ToolMode) { return {}; }

void stop_session_mcp(const std::string& key) {
  std::shared_ptr<McpServerTable> table;
  {
    auto lock = running_mcp_servers().lock();
    if (!lock) return;
    auto it = (*lock)->find(key);
    if (it == (*lock)->end()) return;
    table = std::move(it->second);
    (*lock)->erase(it);
  }
  if (!table) return;
  std::map<std::string, RunningServer> servers;
  {
    std::lock_guard lk(table->mutex);  // waits for a tool call that is talking to a server
    table->closed = true;
    servers.swap(table->servers);
  }
  for (auto& [name, server] : servers) server.kill();
}

}  // namespace velmo
