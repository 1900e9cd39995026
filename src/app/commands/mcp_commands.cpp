#include "app/commands/mcp_commands.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "mcp/config.h"

namespace velmo {

namespace fs = std::filesystem;

std::expected<Json, std::string> mcp_config_command() {
  const LoadedMcpConfig loaded = load_mcp_config();
  const fs::path path = mcp_config_path();
  std::error_code ec;
  Json servers = Json::array();
  for (const auto& [name, cfg] : loaded.servers)
    servers.push_back(Json{{"name", name}, {"command", cfg.command}, {"args", cfg.args}});
  return Json{{"path", path.string()},
              {"exists", fs::is_regular_file(path, ec)},
              {"servers", std::move(servers)},
              {"problems", loaded.problems}};
}

std::expected<Json, std::string> mcp_open_config_command(const platform::OpenerOptions& opener) {
  const fs::path path = mcp_config_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::error_code mk;
    fs::create_directories(folder, mk);
    if (mk) return std::unexpected(fmt::format("创建目录失败（{}）：{}", folder.string(), os_error_text(mk)));
    if (auto written = write_atomic(path, kMcpConfigSkeleton); !written)
      return std::unexpected(fmt::format("建不了 {}：{}", path.string(), written.error()));
  }
  if (auto opened = platform::open_with_shell(path, opener); !opened) return std::unexpected(opened.error());
  return Json(path.string());
}

std::expected<Json, std::string> mcp_test_command(const McpOptions& options) {
  const LoadedMcpConfig loaded = load_mcp_config();
  Json results = Json::array();
  for (const auto& [name, cfg] : loaded.servers) {
    auto server = spawn_mcp_server(name, cfg, options);
    if (!server) {
      results.push_back(Json{{"name", name}, {"ok", false}, {"error", server.error()}});
      continue;
    }
    const size_t tools = server->tools().size();
    kill_mcp_server(std::move(*server), options);
    results.push_back(Json{{"name", name}, {"ok", true}, {"tools", tools}});
  }
  return Json{{"problems", loaded.problems}, {"results", std::move(results)}};
}

}  // namespace velmo
