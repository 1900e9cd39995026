/*
 * Converts the update record between JSON and ApplyState, finds it in the state folder, and
 * supplies the file writer, log and size helpers used around it. One table, kMembers, drives both
 * reading and writing, so the two directions share the same keys. load_apply_state works out the
 * path, checks for a regular file and hands its text to the strict parser; saving goes through
 * write_json_via_tmp. Nothing is cached, so each load reads the file afresh.
 */
#include "update/apply_state.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fs.h"
#include "core/regular_file.h"
#include "platform/dirs.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Ties a JSON key to the string member it fills; `required` matters to the parser alone.
struct Member {
  const char* key;
  std::string ApplyState::*field;
  bool required;
};

// The order here is the order of the written keys. The writer emits optional members too, as empty
// text when unset, so a record written here holds all nine.
constexpr Member kMembers[] = {
    {"install_dir", &ApplyState::install_dir, true},
    {"executable", &ApplyState::executable, true},
    {"installer", &ApplyState::installer, true},
    {"version", &ApplyState::version, true},
    {"current_version", &ApplyState::current_version, false},
    {"backup_dir", &ApplyState::backup_dir, true},
    {"state_dir", &ApplyState::state_dir, true},
    {"health_file", &ApplyState::health_file, true},
    {"progress_file", &ApplyState::progress_file, false},
};

}  // namespace

std::optional<fs::path> update_state_dir() {
  auto base = platform::local_app_data_dir();
  if (!base) return std::nullopt;
  return *base / "VelmoCode" / "update-state";
}

std::optional<fs::path> active_state_path() {
  auto dir = update_state_dir();
  if (!dir) return std::nullopt;
  return *dir / "active.json";
}

std::expected<ApplyState, std::string> parse_apply_state_text(std::string_view text) {
  JsonReadOptions opts;
  opts.reject_duplicate_keys = true;
  opts.duplicate_field = [](std::size_t depth, std::string_view key) -> std::optional<std::string> {
    if (depth != 1) return std::nullopt;
    return std::string(key);
  };
  auto j = parse_json_strict(text, opts);
  if (!j) return std::unexpected(j.error().message);
  if (!j->is_object()) return std::unexpected(json_error_at_end(text, "invalid type, expected struct ApplyState").message);
  ApplyState s;
  for (const auto& m : kMembers) {
    auto it = j->find(m.key);
    // An absent optional key leaves its member empty. A key that is present but null is not
    // treated as absent: it fails the string check below.
    if (it == j->end()) {
      if (m.required) return std::unexpected(json_error_at_end(text, fmt::format("missing field `{}`", m.key)).message);
      continue;
    }
    if (!it->is_string())
      return std::unexpected(
          json_error_at_end(text, fmt::format("invalid type for `{}`, expected a string", m.key)).message);
    // `.` binds tighter than `.*`, so this assigns to s.*(m.field), the member the table row
    // points at.
    s.*m.field = it->get<std::string>();
  }
  return s;
}

std::expected<ApplyState, std::string> parse_apply_state(const fs::path& path) {
  auto text = read_regular_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_apply_state_text(*text);
}

OrderedJson apply_state_json(const ApplyState& state) {
  OrderedJson j = OrderedJson::object();
  for (const auto& m : kMembers) j[m.key] = state.*m.field;
  return j;
}

std::expected<std::optional<LoadedApplyState>, std::string> load_apply_state() {
  auto path = active_state_path();
  if (!path) return std::optional<LoadedApplyState>{};
  std::error_code ec;
  // An error while checking also gives false, so a path that cannot be examined counts as no
  // pending update. Errors are kept for a file that is there but does not read or parse.
  if (!fs::is_regular_file(*path, ec)) return std::optional<LoadedApplyState>{};
  auto state = parse_apply_state(*path);
  if (!state) return std::unexpected(fmt::format("读取更新状态失败：{}", state.error()));
  return std::optional<LoadedApplyState>{LoadedApplyState{*path, std::move(*state)}};
}

std::expected<void, std::string> write_json_via_tmp(const fs::path& path, const OrderedJson& value) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(os_error_text(ec));
  }
  return write_atomic(path, dump_pretty(value));
}

std::expected<void, std::string> write_apply_state(const fs::path& path, const ApplyState& state) {
  return write_json_via_tmp(path, apply_state_json(state));
}

std::expected<void, std::string> append_update_log(const fs::path& file_in_state_dir, std::string_view text) {
  // Just the folder of the given path is used: "/s/active.json" logs to "/s/update.log", and a
  // bare file name logs to the current folder.
  const fs::path dir = file_in_state_dir.has_parent_path() ? file_in_state_dir.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return append_line(dir / "update.log", fmt::format("[{}] {}\n", now_ms(), text));
}

// Recurses and adds file sizes only, not the folders' own: a 100-byte file plus a 50-byte file in
// a subfolder gives 150.
uint64_t dir_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISLNK(st.st_mode)) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(path, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    total += dir_size(it->path());
  }
  return total;
}

// The clamp comes before the cast, because a negative time such as -5 would otherwise turn into a
// huge unsigned number.
uint64_t now_ms() { return static_cast<uint64_t>(std::max<int64_t>(0, unix_ms())); }

}  // namespace velmo
