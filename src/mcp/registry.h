#pragma once
// The MCP servers of agent sessions: per session key one set of started servers and the tools they
// offer the model under names "mcp__{server}__{tool}".
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "mcp/config.h"
#include "mcp/server.h"

namespace velmo {

struct McpTool {
  std::string name;  // exposed name: at most 64 bytes of ASCII letters, digits, "_" and "-"
  std::string server;
  std::string tool;  // the tool's own name on its server
  std::string description;
  Json input_schema;
};

// One session's servers. The mutex is held by a tool call for its whole request and by the stop
// while it empties `servers`; `tools` and `left_out` never change once the set is built.
struct McpServerSet {
  std::mutex mutex;
  std::vector<McpTool> tools;
  std::vector<std::string> left_out;  // at most one line: the listed tools the bounds kept from the model
  std::map<std::string, McpServer> servers;
};

using McpServerRegistry = std::map<std::string, std::shared_ptr<McpServerSet>>;
// The process-wide registry, created on first use.
Guarded<McpServerRegistry>& mcp_server_registry();

// Every character that is not an ASCII letter, digit, "_" or "-" becomes one "_".
std::string sanitize_mcp_name(std::string_view text);

// The servers' tools go into every model request, so what is offered is bounded by what is sent:
// the definitions the model gets (mcp_tool_definition as compact JSON). At most kMcpMaxTools tools
// and kMcpToolListMaxBytes of definitions together: 200 KiB is about 50,000 tokens, some 40 % of a
// 128,000-token window, and 200 tools of about 1 KiB each (a paragraph and a handful of
// parameters) fill it; lists of well-made servers stay well below both. A single definition over
// kMcpToolMaxBytes is left out whatever room is left.
inline constexpr size_t kMcpMaxTools = 200;
inline constexpr size_t kMcpToolListMaxBytes = 200u << 10;
inline constexpr size_t kMcpToolMaxBytes = 64u << 10;
struct McpToolBounds {
  size_t max_tools = kMcpMaxTools;
  size_t max_bytes = kMcpToolListMaxBytes;
  size_t max_tool_bytes = kMcpToolMaxBytes;
};
// A description is offered with at most this many characters; a longer one is cut and says so.
inline constexpr size_t kMcpDescriptionChars = 4000;
inline constexpr std::string_view kMcpDescriptionCut = "…（说明太长，后面省略了）";
// The line about the tools left out names the first few of them, each cut to a few characters.
inline constexpr size_t kMcpLeftOutNamesShown = 5;
inline constexpr size_t kMcpLeftOutNameChars = 40;

// The definition the model is offered: {"description", "input_schema", "name"}.
Json mcp_tool_definition(const McpTool& tool);

// The exposed tools of started servers (name and tool list), the servers in byte order of their
// names, each server's tools as it listed them, taken while they fit the bounds (a later smaller
// tool may still fit the bytes left). The tools left out are told in one line in `left_out` (when
// given; empty when none is): how many, why, and the first few names.
std::vector<McpTool> build_mcp_tools(const std::vector<std::pair<std::string, std::vector<Json>>>& servers,
                                     std::string* left_out = nullptr, const McpToolBounds& bounds = {});

// The session's set: the registered one, else the servers of `config` started one after another
// (its problems and each start's outcome logged) and registered under the key. Never fails.
std::shared_ptr<McpServerSet> start_mcp_servers(const std::string& key, const LoadedMcpConfig& config,
                                                const McpOptions& options = {},
                                                const std::atomic<bool>* stop = nullptr);
// The registered set of the key, starting nothing.
std::shared_ptr<McpServerSet> find_mcp_servers(const std::string& key);
// Takes the key's set out of the registry; nothing when there is none or the lock is broken.
std::shared_ptr<McpServerSet> take_mcp_servers(const std::string& key);

// Empties the set's servers under its lock, then stops them one after another.
void stop_mcp_servers(McpServerSet& set, const McpOptions& options = {});

// The application's exit: every set leaves the registry; servers of sets whose lock is free are
// taken out and their jobs ended at once, and every live MCP job is ended whatever holds it.
void shutdown_mcp_servers();

}  // namespace velmo
