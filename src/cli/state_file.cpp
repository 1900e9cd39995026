/*
 * Prepares the CLI's state file by reading it, merging two flags into it and rewriting it whole.
 * One process-wide mutex covers everything from the directory's creation to the last write,
 * because two interleaved rewrites would lose one side's changes. When the old content has to be
 * set aside, a failure to do so ends the seeding before the file is touched.
 */
#include "cli/state_file.h"

#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/regular_file.h"
#include "core/text.h"

namespace velmo {

namespace fs = std::filesystem;

std::mutex& cli_state_file_mutex() {
  static std::mutex mu;
  return mu;
}

std::expected<void, std::string> seed_cli_state_file(const fs::path& claude_home, const fs::path& workspace) {
  std::lock_guard lk(cli_state_file_mutex());
  std::error_code ec;
  fs::create_directories(claude_home, ec);
  if (ec) return std::unexpected(fmt::format("创建目录失败（{}）：{}", claude_home.string(), os_error_text(ec)));

  const fs::path file = claude_home / kCliStateFileName;
  Json doc = Json::object();
  if (fs::exists(fs::symlink_status(file, ec))) {
    auto bytes = read_regular_file(file);
    std::optional<Json> parsed;
    if (bytes && is_valid_utf8(*bytes)) {
      auto v = parse_json_strict(*bytes);
      if (v && v->is_object()) parsed = std::move(*v);
    }
    if (parsed) {
      doc = std::move(*parsed);
    } else if (bytes) {
      // Whatever the CLI had there is kept aside before it is replaced.
      fs::path aside = file;
      aside += ".corrupt";
      if (auto w = write_atomic(aside, *bytes); !w)
        return std::unexpected(fmt::format("写入 claude 状态文件失败：{}", w.error()));
    }
  }

  doc["hasCompletedOnboarding"] = true;
  // Members are added by name, which needs an object: with {"projects":[]} the array gives way to
  // {} before the workspace's entry goes in. The project's own value gets the same treatment.
  if (!doc.contains("projects") || !doc["projects"].is_object()) doc["projects"] = Json::object();
  Json& project = doc["projects"][workspace.string()];
  if (!project.is_object()) project = Json::object();
  project["hasTrustDialogAccepted"] = true;

  std::string text;
  try {
    text = dump_pretty(doc);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("序列化 claude 状态文件失败：{}", e.what()));
  }
  if (auto w = write_atomic(file, text); !w) return std::unexpected(fmt::format("写入 claude 状态文件失败：{}", w.error()));
  return {};
}

}  // namespace velmo
