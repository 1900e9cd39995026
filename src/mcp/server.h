#pragma once
// One MCP server process: started as a job with its three streams piped, greeted ("initialize",
// "notifications/initialized", "tools/list") and stopped again.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "mcp/channel.h"
#include "mcp/config.h"

namespace velmo {

inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";

// The fixed limits; tests pass shorter ones.
struct McpLimits {
  std::chrono::milliseconds initialize{20000};
  std::chrono::milliseconds list_tools{20000};
  std::chrono::milliseconds call{120000};
  // How long a stopping server may take to exit by itself.
  std::chrono::milliseconds grace{2000};
  // How long a stop waits for a line being written before it goes on.
  std::chrono::milliseconds write_wait{2000};
};

struct McpOptions {
  McpLimits limits = {};
  McpLog log = console_mcp_log();
};

class McpJob;  // the server's process tree (shared with the shutdown's list of live jobs)

class McpServer {
 public:
  McpServer();
  McpServer(McpServer&&) noexcept;
  McpServer& operator=(McpServer&&) noexcept;
  // Ends the job (every process the server started) and joins the channel's threads.
  ~McpServer();

  const std::string& name() const { return name_; }
  // The "tools" array of the server's "tools/list" reply, elements as received.
  const std::vector<Json>& tools() const { return tools_; }
  // The same, given up: a session keeps only the tools it offers, not the whole list.
  std::vector<Json> take_tools() { return std::move(tools_); }
  McpChannel& channel() { return *channel_; }
  const McpChannel& channel() const { return *channel_; }

  // "MCP 服务「{name}」：{message}" with the last standard-error lines.
  std::string failure_text(std::string_view message) const { return channel_->failure_text(message); }

 private:
  friend std::expected<McpServer, std::string> spawn_mcp_server(const std::string&, const ServerConfig&,
                                                                const McpOptions&, const std::atomic<bool>*);
  friend void kill_mcp_server(McpServer, const McpOptions&);

  std::shared_ptr<McpJob> job_;
  std::string name_;
  std::vector<Json> tools_;
  std::unique_ptr<McpChannel> channel_;
};

// Starts the server and completes the handshake; its failure text otherwise, with nothing left
// running. `stop` (may be null) ends the handshake's waits.
std::expected<McpServer, std::string> spawn_mcp_server(const std::string& name, const ServerConfig& config,
                                                       const McpOptions& options = {},
                                                       const std::atomic<bool>* stop = nullptr);

// Waits for a line being written (limits.write_wait), gives the server limits.grace to exit, then
// ends its whole process tree. Never fails.
void kill_mcp_server(McpServer server, const McpOptions& options = {});

// Kills every live MCP server job of the process at once, without waiting for anything.
void kill_all_mcp_jobs();
// How many MCP server jobs are alive (started and not yet ended).
size_t live_mcp_jobs();

// The program to start: `command` itself when it holds a "/", else the first executable file of
// that name in the folders of `path_value` (":"-separated); `command` unchanged when none is found.
std::string resolve_mcp_command(const std::string& command, const std::string& path_value);

}  // namespace velmo
