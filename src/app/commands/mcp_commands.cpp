/*
 * Reports the MCP configuration to the page, creates its file on demand and tries out its servers.
 * Reporting and testing each call load_mcp_config themselves, and nothing is kept here between
 * calls. Problems found while loading travel beside the servers or results and do not fail the
 * command. Opening goes through place_new_file only when no regular file is at the path, then
 * hands the path to the desktop.
 */
#include "app/commands/mcp_commands.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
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
  // The error_code form of the file test keeps an unreachable path from throwing; "exists" is then
  // false.
  return Json{{"path", path.string()},
              {"exists", fs::is_regular_file(path, ec)},
              {"servers", std::move(servers)},
              {"problems", loaded.problems}};
}

std::expected<void, std::string> place_new_file(const fs::path& path, std::string_view bytes,
                                                const std::function<void()>& before_place) {
  // The temporary shares the target's folder because a rename cannot cross file systems. For
  // "mcp.json" and process 4242 it is ".mcp.json.new-4242". A leftover of that name must go first,
  // or O_EXCL would refuse the open.
  const fs::path tmp = path.parent_path() / fmt::format(".{}.new-{}", path.filename().string(), ::getpid());
  (void)::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  size_t done = 0;
  int err = 0;
  // A write may take fewer bytes than asked for: if 10 of 26 go out, the next round offers the
  // other 16 from offset 10. An interrupted call is simply repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in; without this exit the loop would never end.
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The bytes must reach the disk before the name does, or a crash could leave an empty file under
  // the final name. The errno is saved before close can change it.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0) {
    if (before_place) before_place();
    // Never over an entry that appeared since the caller looked: whatever is there now stays.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) err = errno;
  }
  if (err != 0) {
    (void)::unlink(tmp.c_str());
    std::error_code ec;
    // Only a regular file turns EEXIST into success; a folder of that name still answers the
    // error.
    if (err == EEXIST && fs::is_regular_file(path, ec)) return {};
    return std::unexpected(os_error_text(err));
  }
  // Syncing the folder makes the new name itself durable. The file is already in place, so a
  // failure here is ignored.
  if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<Json, std::string> mcp_open_config_command(const platform::OpenerOptions& opener) {
  const fs::path path = mcp_config_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    // A bare file name has an empty parent; "." gives both the folder creation and the later
    // folder sync a path they can use.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::error_code mk;
    fs::create_directories(folder, mk);
    if (mk) return std::unexpected(fmt::format("创建目录失败（{}）：{}", folder.string(), os_error_text(mk)));
    if (auto placed = place_new_file(folder / path.filename(), kMcpConfigSkeleton); !placed)
      return std::unexpected(fmt::format("建不了 {}：{}", path.string(), placed.error()));
  }
  if (auto opened = platform::open_with_shell(path, opener); !opened) return std::unexpected(opened.error());
  return Json(path.string());
}

std::expected<Json, std::string> mcp_test_command(const McpOptions& options) {
  const LoadedMcpConfig loaded = load_mcp_config();
  Json results = Json::array();
  for (const auto& [name, cfg] : loaded.servers) {
    // A server that does not start becomes an entry with its error, and the loop goes on, so the
    // others are still tested.
    auto server = spawn_mcp_server(name, cfg, options);
    if (!server) {
      results.push_back(Json{{"name", name}, {"ok", false}, {"error", server.error()}});
      continue;
    }
    // The count is taken first because the next call moves the server away.
    const size_t tools = server->tools().size();
    kill_mcp_server(std::move(*server), options);
    results.push_back(Json{{"name", name}, {"ok", true}, {"tools", tools}});
  }
  return Json{{"problems", loaded.problems}, {"results", std::move(results)}};
}

}  // namespace velmo
