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
  std::vector<std::string> left_out;  // a line for each listed tool the bounds kept from the model
  std::map<std::string, McpServer> servers;
};

using McpServerRegistry = std::map<std::string, std::shared_ptr<McpServerSet>>;
// The process-wide registry, created on first use.
Guarded<McpServerRegistry>& mcp_server_registry();

// Every character that is not an ASCII letter, digit, "_" or "-" becomes one "_".
std::string sanitize_mcp_name(std::string_view text);

// What of the servers' tool lists goes into every model request is bounded: a tool whose input schema
// is longer than kMcpSchemaMaxBytes (as compact JSON) is left out, and so is every tool that would take
// the list's text (names, the descriptions' first kMcpDescriptionCountedBytes, schemas) past
// kMcpToolListMaxBytes.
inline constexpr size_t kMcpSchemaMaxBytes = 64u << 10;
inline constexpr size_t kMcpToolListMaxBytes = 1u << 20;
inline constexpr size_t kMcpDescriptionCountedBytes = 16u << 10;

// The exposed tools of started servers (name and tool list), the servers in byte order of their
// names, each server's tools as it listed them. A tool left out by the bounds gets one line in
// `left_out` (when given) that says which and why.
std::vector<McpTool> build_mcp_tools(const std::vector<std::pair<std::string, std::vector<Json>>>& servers,
                                     std::vector<std::string>* left_out = nullptr);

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
