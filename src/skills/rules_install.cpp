/*
 * Puts the published rules in place of the global rules file and reports which version is
 * installed. The new text is built in memory, flushed to a temporary file beside the target and
 * renamed over it, so a failure before the rename leaves the old rules standing. The state record
 * follows only after the rename, and the version readers accept it only while the rules file
 * exists.
 */
#include "skills/rules_install.h"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/data_root.h"
#include "core/fs.h"
#include "core/json.h"
#include "skills/rules_file.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

fs::path rules_state_path() { return app_data_dir() / "rules.json"; }

std::string rules_header(int64_t ver) {
  return fmt::format(
      "<!-- 由 Velmo 从服务端同步（v{}）。手改会在下次同步被覆盖，你自己的规矩请写到项目目录下的 VELMO.md。 -->", ver);
}

std::string rules_state_json(int64_t ver, uint64_t at, const std::string& sha256) {
  OrderedJson o = OrderedJson::object();
  o["ver"] = ver;
  o["at"] = at;
  o["sha256"] = sha256;
  return dump_pretty(o);
}

int64_t local_rules_version(const fs::path& rules_file, const fs::path& state_file) {
  std::error_code ec;
  // Deleting the rules file drops the version to 0, even though the state file still names one.
  if (!fs::is_regular_file(rules_file, ec)) return 0;
  auto text = read_file(state_file);
  if (!text) return 0;
  auto json = parse_json_strict(*text);
  if (!json || !json->is_object()) return 0;
  const Json& o = *json;
  auto ver = o.find("ver");
  auto at = o.find("at");
  auto sha = o.find("sha256");
  if (ver == o.end() || at == o.end() || sha == o.end()) return 0;
  if (!ver->is_number_integer() || !sha->is_string()) return 0;
  if (!at->is_number_unsigned() && !(at->is_number_integer() && at->get<int64_t>() >= 0)) return 0;
  // An unsigned number above INT64_MAX would turn into a different, negative version in the
  // int64_t read below.
  if (ver->is_number_unsigned() && ver->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
  return ver->get<int64_t>();
}

int64_t local_rules_version() { return local_rules_version(rules_file_path(), rules_state_path()); }

std::expected<void, std::string> install_rules_file(const RulesBundle& bundle, const fs::path& rules_file,
                                                    const fs::path& state_file, InstallCalls& calls) {
  const fs::path parent = rules_file.parent_path();
  if (parent.empty()) return std::unexpected(std::string("规则文件没有父目录，路径不对"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("建目录失败（{}）：{}", parent.string(), os_error_text(ec)));

  // Byte order marks are dropped, several in a row too, because the header goes in front and would
  // leave them in mid-text.
  std::string_view body = bundle.content;
  while (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  std::string text = rules_header(bundle.ver);
  text += '\n';
  text += body;

  fs::path tmp = rules_file;
  // ".md" becomes ".md.new"; passing ".new" alone would give "VELMO.new".
  tmp.replace_extension(rules_file.extension().string() + ".new");
  // Whatever is left at the temporary name (a file, a link) goes first; the new file is made here,
  // so nothing is ever written through a planted link.
  (void)calls.unlink(tmp.c_str());
  auto write_failed = [&](int err) {
    (void)calls.unlink(tmp.c_str());
    return std::unexpected(fmt::format("写临时文件失败（{}）：{}", tmp.string(), os_error_text(err)));
  };
  const int fd = calls.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return write_failed(errno);
  // The flush comes before the rename, so that the final name is not given to data that may still
  // be missing from the disk after a crash.
  if (!write_all(calls, fd, text.data(), text.size()) || calls.fsync(fd) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    (void)calls.close(fd);
    return write_failed(err);
  }
  if (calls.close(fd) != 0) return write_failed(errno);

  if (calls.rename(tmp.c_str(), rules_file.c_str()) != 0) {
    const int err = errno;
    (void)calls.unlink(tmp.c_str());
    return std::unexpected(fmt::format(
        "规则换不上去（{}）：{}。如果 VELMO.md 正被别的程序打开着，关掉它，下次同步会自己补上。", rules_file.string(),
        os_error_text(err)));
  }
  // The recorded version lags behind when this fails; the next synchronisation installs again.
  (void)write_atomic(state_file, rules_state_json(bundle.ver, unix_now_secs(), bundle.sha256));
  return {};
}

OrderedJson rules_status(const fs::path& rules_file, const fs::path& state_file) {
  std::error_code ec;
  const auto size = fs::file_size(rules_file, ec);
  OrderedJson o = OrderedJson::object();
  o["ver"] = local_rules_version(rules_file, state_file);
  // On an error file_size returns the largest value of its type, so ec decides and 0 is reported.
  o["bytes"] = ec ? uint64_t{0} : static_cast<uint64_t>(size);
  o["file"] = rules_file.string();
  return o;
}

}  // namespace velmo
