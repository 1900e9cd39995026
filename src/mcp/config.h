#pragma once
// "mcp.json": the MCP servers the user lists, read afresh by every caller.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmo {

struct ServerConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // no order of the variables is promised to anyone
  std::optional<std::string> cwd;
  bool enabled = true;

  bool operator==(const ServerConfig&) const = default;
};

struct LoadedMcpConfig {
  // Enabled entries that passed every check, by name in ascending byte order.
  std::vector<std::pair<std::string, ServerConfig>> servers;
  // One file-level problem alone, or at most one per entry in name order.
  std::vector<std::string> problems;
};

// The data root (or "." before it is chosen) joined with "mcp.json". No file access.
std::filesystem::path mcp_config_path();

// Reads mcp_config_path(). Never fails: faults become problem texts; a missing file is an empty
// configuration. Writes and logs nothing.
LoadedMcpConfig load_mcp_config();
// The same for a file elsewhere.
LoadedMcpConfig load_mcp_config_from(const std::filesystem::path& path);

}  // namespace velmo
