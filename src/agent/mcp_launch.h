#pragma once
// The session's MCP servers as the turn, the gate and the stop command see them.
#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent/approvals.h"
#include "agent/turn.h"
#include "mcp/server.h"
#include "protocol/event_sink.h"
#include "protocol/message.h"

namespace velmo {

inline constexpr std::string_view kMcpLaunchTool = "mcp_launch";

// The MCP tool definitions a main-agent turn offers. A session's first start asks the user (tool
// "mcp_launch"); the allow covers exactly the entries shown, so a later start whose entries are not
// all among them asks again. Only a refusal declines the session, for the rest of the process; a
// stop, a closed question or the end of `approval_wait` leaves the turn without MCP tools and the next
// turn asks again. Sub-agent turns get nothing and start nothing.
std::vector<Json> prepare_mcp_tools(EventSink& sink, const std::string& key, ToolMode mode,
                                    std::chrono::milliseconds approval_wait = kApprovalTimeout,
                                    const std::atomic<bool>* stop = nullptr, const McpOptions& options = {});

// Where an exposed MCP tool comes from, looked up in the session's started set (nothing is started).
struct McpToolOrigin {
  std::string tool;
  std::string server;
};
std::optional<McpToolOrigin> mcp_tool_origin(const std::string& key, const std::string& name);

// Sends "tools/call" for the exposed tool to its server in the session's started set: the result
// value, or the failure text ("没有这个 MCP 工具：{}", "MCP 服务「{}」已经不在了", or the server's
// failure text around "调工具 {} 失败：{}"; a stop fails the wait with "已停止"). Starts nothing.
std::expected<Json, std::string> request_mcp_tool(const std::string& key, const std::string& name, const Json& input,
                                                  const std::atomic<bool>* stop = nullptr,
                                                  const McpOptions& options = {});

// Takes the session's set out of the registry and stops its servers. Meant for the background.
void stop_session_mcp(const std::string& key, const McpOptions& options = {});

// Whether the session's launch was declined.
bool mcp_launch_declined(const std::string& key);

}  // namespace velmo
