/*
 * Merges the endpoint, key and model into the coding CLI's own settings file while holding the
 * shared configuration lock. The existing file is parsed and copied to a timestamped backup, the
 * merged text goes to a temporary file, and a rename puts that in place. A failure at any of these
 * steps before the rename leaves the current file as it was.
 */
#include "core/cli_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/config.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/regular_file.h"
#include "core/json.h"
#include "core/text.h"

namespace velmo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Writes the whole text to `path` (created or truncated, 0600, never through a link).
std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view text) {
  // The mode given here applies only when the file is created, hence the fchmod that follows.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  ::fchmod(fd, 0600);  // an older file of this name may have been wider
  std::size_t off = 0;
  // write may accept only part of the text, so the loop resumes at the offset reached.
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    off += static_cast<std::size_t>(n);
  }
  // Data is flushed before the caller renames the file, so the final name should not end up
  // pointing at unwritten content.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> write_cli_settings(const Settings& s) {
  std::lock_guard lock(config_file_mutex());
  const fs::path dir = claude_home_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("创建目录失败（{}）：{}", decode_utf8_lossy(dir.native()), os_error_text(ec)));
  ::chmod(dir.c_str(), 0700);  // the key lies here in the clear

  const fs::path file = dir / "settings.json";
  json root = json::object();
  const auto st = fs::status(file, ec);
  const bool exists = !ec && fs::exists(st);
  if (exists) {
    // Text that does not parse to an object leaves root empty, so the new file then holds only the
    // members set below.
    auto text = read_regular_file(file);
    if (text && is_valid_utf8(*text)) {
      json parsed = json::parse(*text, nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) {
        root = std::move(parsed);
      } else {
        (void)copy_file_private(file, dir / "settings.json.corrupt");
      }
    }
    const fs::path backup = dir / fmt::format("settings.json.{}.bak", unix_seconds());
    if (auto copied = copy_file_private(file, backup); !copied)
      return std::unexpected(fmt::format("备份配置失败（{}）：已中止保存以免丢失原配置", copied.error()));
    prune_backups(dir, "settings.json.", ".bak", 14, kCliSettingsBackupsKept);
  }

  // Indexing a missing member yields null, so an absent "env" and one of the wrong type both
  // become an empty object.
  json& env = root["env"];
  if (!env.is_object()) env = json::object();
  env["ANTHROPIC_BASE_URL"] = s.base_url;
  env["ANTHROPIC_AUTH_TOKEN"] = s.api_key;
  env["DISABLE_AUTOUPDATER"] = "1";
  env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  root["model"] = s.model;

  const std::string text = dump_pretty(root);
  const fs::path tmp = dir / "settings.json.tmp";
  if (auto w = write_private_file(tmp, text); !w)
    return std::unexpected(fmt::format("写入临时配置文件失败：{}", w.error()));
  // Source and target share a folder, so the rename replaces the file in one step and a reader
  // sees either the old or the new text.
  if (::rename(tmp.c_str(), file.c_str()) != 0)
    return std::unexpected(fmt::format("替换配置文件失败：{}", os_error_text(errno)));
  return {};
}

}  // namespace velmo
