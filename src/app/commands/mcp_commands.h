#pragma once
// The commands of the MCP configuration. The dispatcher's rows:
//
// | command         | keys | answer                                        | runs |
// |-----------------|------|-----------------------------------------------|------|
// | mcp_config      | —    | {exists, path, problems, servers}             | now  |
// | mcp_open_config | —    | the path of "mcp.json" (text)                 | now  |
// | mcp_test        | —    | {problems, results}                           | task |
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "mcp/server.h"
#include "platform/opener.h"
#include "protocol/message.h"

namespace velmo {

// The starting content of a new "mcp.json": an empty server list, four lines.
inline constexpr std::string_view kMcpConfigSkeleton = "{\n  \"mcpServers\": {\n  }\n}\n";

std::expected<Json, std::string> mcp_config_command();
// Creates `path` holding `bytes` only if nothing is there: the content is written and synced under a
// temporary name beside it, then moved into place without replacing. An entry that appeared
// meanwhile stays as it is (a regular file there counts as success). `before_place` runs just
// before the move (tests put a file there to play the user).
std::expected<void, std::string> place_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                const std::function<void()>& before_place = {});
std::expected<Json, std::string> mcp_open_config_command(const platform::OpenerOptions& opener = {});
// Starts every configured server in turn, counts its tools and stops it before the next.
std::expected<Json, std::string> mcp_test_command(const McpOptions& options = {});

}  // namespace velmo
