#include "agent/mcp_launch.h"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/guarded.h"
#include "core/text.h"
#include "mcp/config.h"
#include "mcp/registry.h"
#include "policy/assessment.h"
#include "protocol/approval.h"

namespace velmo {

namespace {

using Entries = std::vector<std::pair<std::string, ServerConfig>>;

constexpr std::string_view kLaunchReason =
    "要启动 {} 个外部 MCP 服务：{}。它们是在你电脑上跑起来的独立程序，不是 Velmo 内置的工具 —— "
    "确认这些是你自己配的、这次也确实要用，再放行。";

Guarded<std::set<std::string>>& declined_sessions() {
  static auto* set = new Guarded<std::set<std::string>>();  // lives for the process
  return *set;
}

// Per session the entries the user allowed to start (name, command, args, cwd, env).
Guarded<std::map<std::string, Entries>>& allowed_entries() {
  static auto* map = new Guarded<std::map<std::string, Entries>>();  // lives for the process
  return *map;
}

void decline(const std::string& key) {
  if (auto lock = declined_sessions().lock()) (*lock)->insert(key);
}

bool all_allowed(const std::string& key, const Entries& entries) {
  auto lock = allowed_entries().lock();
  if (!lock) return false;
  auto it = (*lock)->find(key);
  if (it == (*lock)->end()) return false;
  for (const auto& entry : entries) {
    bool found = false;
    for (const auto& allowed : it->second) {
      if (allowed.first == entry.first && allowed.second == entry.second) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

void remember_allowed(const std::string& key, const Entries& entries) {
  if (auto lock = allowed_entries().lock()) (**lock)[key] = entries;
}

// Sends the launch question; true when the servers may start.
bool ask_launch(EventSink& sink, const std::string& key, const Entries& entries, std::chrono::milliseconds wait,
                const std::atomic<bool>* stop) {
  Json names = Json::array();
  std::string joined;
  for (const auto& [name, _] : entries) {
    names.push_back(name);
    if (!joined.empty()) joined += "、";
    joined += name;
  }
  ApprovalRequest request;
  request.id = new_approval_id();
  request.key = key;
  request.tool = std::string(kMcpLaunchTool);
  request.input = Json{{"servers", std::move(names)}};
  request.reason = fmt::format(kLaunchReason, entries.size(), joined);
  request.level = "L2";
  request.level_label = "动环境";
  request.tool_use_id = "";
  request.assessment = std::make_shared<const ToolAssessment>(
      ToolAssessment{PermissionLevel::L2, AssessedPolicy{Decision::Ask, request.reason}, request.reason});
  mark_mcp_launch_asked(key);
  std::optional<ApprovalReceiver> receiver = sink.request_approval(request);
  if (!receiver) return true;  // a sink without answer channel (the evaluation run) starts them
  ApprovalWait waiting = approval_deadline(std::move(*receiver), wait);
  // Only the user's refusal declines the session. A stop (which may close the question before the
  // flag is seen) or a question left unanswered ends this turn's wait; the next turn asks again.
  while (true) {
    const ApprovalPoll poll = approval_wait_poll(waiting);
    if (poll == ApprovalPoll::allowed) return true;
    if (poll == ApprovalPoll::denied) {
      decline(key);
      return false;
    }
    if (poll != ApprovalPoll::pending) return false;
    if (stop && stop->load()) return false;
  }
}

std::vector<Json> tool_definitions(McpServerSet& set) {
  std::vector<Json> out;
  std::lock_guard lk(set.mutex);
  for (const McpTool& t : set.tools)
    out.push_back(mcp_tool_definition(t));
  return out;
}

}  // namespace

bool mcp_launch_declined(const std::string& key) {
  auto lock = declined_sessions().lock();
  return lock && (*lock)->contains(key);
}

std::vector<Json> prepare_mcp_tools(EventSink& sink, const std::string& key, ToolMode mode,
                                    std::chrono::milliseconds approval_wait, const std::atomic<bool>* stop,
                                    const McpOptions& options) {
  if (mode != ToolMode::main) return {};
  if (mcp_launch_declined(key)) return {};
  std::shared_ptr<McpServerSet> set = find_mcp_servers(key);
  if (!set) {
    // The entries read here are the ones shown and the ones started: a server added while the
    // question waits is not among them.
    const LoadedMcpConfig config = load_mcp_config();
    if (config.servers.empty()) return {};
    if (!all_allowed(key, config.servers)) {
      if (!ask_launch(sink, key, config.servers, approval_wait, stop)) return {};
      remember_allowed(key, config.servers);
    }
    set = start_mcp_servers(key, config, options, stop);
    // The user hears of tools that were too big to offer, once, when the servers start.
    for (const std::string& line : set->left_out) sink.stderr_line(std::string(trim_ws(line)));
  }
  std::vector<Json> tools = tool_definitions(*set);
  if (!tools.empty() && options.log) options.log(fmt::format("[mcp] 这个会话可用 {} 个外部工具\n", tools.size()));
  return tools;
}

std::optional<McpToolOrigin> mcp_tool_origin(const std::string& key, const std::string& name) {
  std::shared_ptr<McpServerSet> set = find_mcp_servers(key);
  if (!set) return std::nullopt;
  std::lock_guard lk(set->mutex);
  for (const McpTool& t : set->tools)
    if (t.name == name) return McpToolOrigin{t.tool, t.server};
  return std::nullopt;
}

std::expected<Json, std::string> request_mcp_tool(const std::string& key, const std::string& name, const Json& input,
                                                  const std::atomic<bool>* stop, const McpOptions& options) {
  std::shared_ptr<McpServerSet> set = find_mcp_servers(key);
  if (!set) return std::unexpected(fmt::format("没有这个 MCP 工具：{}", name));
  std::lock_guard lk(set->mutex);  // one call of the session at a time
  const McpTool* tool = nullptr;
  for (const McpTool& t : set->tools) {
    if (t.name == name) {
      tool = &t;
      break;
    }
  }
  if (!tool) return std::unexpected(fmt::format("没有这个 MCP 工具：{}", name));
  auto server = set->servers.find(tool->server);
  if (server == set->servers.end()) return std::unexpected(fmt::format("MCP 服务「{}」已经不在了", tool->server));
  auto result = server->second.channel().request("tools/call", Json{{"name", tool->tool}, {"arguments", input}},
                                                 options.limits.call, stop);
  if (!result)
    return std::unexpected(server->second.failure_text(fmt::format("调工具 {} 失败：{}", tool->tool, result.error())));
  return std::move(*result);
}

void stop_session_mcp(const std::string& key, const McpOptions& options) {
  if (std::shared_ptr<McpServerSet> set = take_mcp_servers(key)) stop_mcp_servers(*set, options);
}

}  // namespace velmo
