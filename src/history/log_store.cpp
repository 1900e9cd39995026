/*
 * Finds session logs by key, appends lines to them, keeps the title and owner indexes as JSON
 * files and hands out stored pictures as base64. The lookups check a key or file name before
 * building a path from it; the plain path builders do not. Both indexes take the same route:
 * read_index_file and text_map on load, to_json_object and save_index on save. Neither step locks,
 * so a caller changing an index holds its mutex from load to save, or a change made in between is
 * lost. Appends take their own lock inside.
 */
#include "history/log_store.h"

#include <functional>
#include <utility>
#include <system_error>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "platform/dirs.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Appends to one file never overlap inside this process: the log's path picks one of these locks.
std::mutex& append_lock_for(const fs::path& path) {
  // Two logs may hash to the same lock, which costs only some waiting; one path text always picks
  // the same lock.
  static std::array<std::mutex, 32> locks;
  return locks[std::hash<std::string>{}(path.native()) % locks.size()];
}

// The index's value; nothing when the file is missing or does not parse; an error when it exists
// and cannot be read, so that no caller replaces entries that were only unreadable for the moment.
std::expected<std::optional<Json>, std::string> read_index_file(const fs::path& path,
                                                                const JsonReadOptions& options) {
  auto bytes = read_regular_file(path);
  if (!bytes) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // existing and gives the error below, not an empty index.
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::optional<Json>{};
    return std::unexpected(bytes.error());
  }
  auto v = parse_json_strict(*bytes, options);
  // Damaged text is treated like a missing file, so a load followed by a save replaces it.
  if (!v) return std::optional<Json>{};
  return std::optional<Json>(std::move(*v));
}

// All or nothing: {"a":"x","b":1} gives an empty map with ok false, not a map holding just "a". An
// empty object gives an empty map with ok true.
std::unordered_map<std::string, std::string> text_map(const Json& obj, bool& ok) {
  std::unordered_map<std::string, std::string> m;
  ok = obj.is_object();
  if (!ok) return m;
  for (const auto& [k, v] : obj.items()) {
    if (!v.is_string()) {
      ok = false;
      return {};
    }
    m.emplace(k, v.get<std::string>());
  }
  return m;
}

Json to_json_object(const std::unordered_map<std::string, std::string>& m) {
  Json obj = Json::object();
  for (const auto& [k, v] : m) obj[k] = v;
  return obj;
}

// Creates the folder, serialises pretty and replaces the file whole.
std::expected<void, std::string> save_index(const fs::path& dir, const char* file, const Json& value,
                                            fmt::format_string<const std::string&> write_failure) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("创建目录失败（{}）：{}", dir.string(), os_error_text(ec)));
  std::string text;
  // The text is complete before the file is touched, so a value that cannot be serialised leaves
  // the old index in place.
  try {
    text = value.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("序列化失败：{}", e.what()));
  }
  auto w = write_atomic(dir / file, text);
  // as_const makes the argument's type match the const std::string& that the format string was
  // declared with; a plain lvalue would not compile.
  if (!w) return std::unexpected(fmt::format(write_failure, std::as_const(w.error())));
  return {};
}

// A blank or non-UTF-8 value counts as unset, which lets current_user_name go on to its second
// variable.
std::optional<std::string> env_name(const char* var) {
  auto v = platform::env_var(var);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  std::string_view t = trim_ws(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

bool is_valid_session_key(std::string_view key) {
  if (key.empty() || key.size() > kSessionKeyMaxChars) return false;
  for (char c : key) {
    if (!is_key_char(c)) return false;
  }
  return true;
}

std::string session_log_file_name(std::string_view key) { return fmt::format("session-{}.jsonl", key); }

fs::path session_log_path(std::string_view key) { return logs_dir() / session_log_file_name(key); }

fs::path session_images_dir(std::string_view key) { return images_dir() / std::string(key); }

std::optional<SessionFile> find_session_file(std::string_view key) {
  if (!is_valid_session_key(key)) return std::nullopt;
  for (std::string_view bucket : kSessionBuckets) {
    fs::path p = bucket_dir(std::string(bucket)) / session_log_file_name(key);
    // With an error code the check does not throw: a bucket that cannot be examined is passed over
    // and the next one is tried.
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return SessionFile{std::string(bucket), p};
  }
  return std::nullopt;
}

std::expected<void, std::string> append_session_log_line(const fs::path& log_path, std::string_view line) {
  // A break inside the line would split one record into two lines, and readers parse each line on
  // its own.
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(std::string("日志行里不能有换行"));
  }
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  // Taken only once the buffer is ready, so the lock covers just the write.
  std::lock_guard<std::mutex> hold(append_lock_for(log_path));
  return append_line(log_path, buf);
}

Titles load_titles() {
  auto t = load_titles_checked();
  return t ? std::move(*t) : Titles{};
}

std::expected<Titles, std::string> load_titles_checked() {
  JsonReadOptions opts;
  opts.reject_duplicate_keys = true;
  opts.duplicate_field = [](std::size_t depth, std::string_view key) -> std::optional<std::string> {
    if (depth == 1 && key == "titles") return std::string(key);
    return std::nullopt;
  };
  auto read = read_index_file(app_data_dir() / "session-titles.json", opts);
  if (!read) return std::unexpected(read.error());
  const std::optional<Json>& v = *read;
  if (!v || !v->is_object()) return Titles{};
  auto it = v->find("titles");
  if (it == v->end()) return Titles{};
  bool ok = false;
  auto m = text_map(*it, ok);
  if (!ok) return Titles{};
  return Titles{std::move(m)};
}

std::expected<void, std::string> save_titles(const Titles& titles) {
  // Built from nothing, so "titles" is the only member the saved file has.
  Json doc = Json::object();
  doc["titles"] = to_json_object(titles.titles);
  return save_index(app_data_dir(), "session-titles.json", doc, "写入索引失败：{}");
}

SessionOwners load_session_owners() {
  auto o = load_session_owners_checked();
  return o ? std::move(*o) : SessionOwners{};
}

std::expected<SessionOwners, std::string> load_session_owners_checked() {
  auto read = read_index_file(logs_dir() / "session-owners.json", {});
  if (!read) return std::unexpected(read.error());
  if (!*read) return SessionOwners{};
  bool ok = false;
  // The owners are the top-level object itself, with no member around them as in the title index.
  auto m = text_map(**read, ok);
  if (!ok) return SessionOwners{};
  return m;
}

std::expected<void, std::string> save_session_owners(const SessionOwners& owners) {
  return save_index(logs_dir(), "session-owners.json", to_json_object(owners), "写入失败：{}");
}

// The load and save functions must not take this mutex themselves: callers already hold it there,
// and a std::mutex cannot be locked twice by one thread.
std::mutex& titles_lock() {
  static std::mutex m;
  return m;
}

std::mutex& owners_lock() {
  static std::mutex m;
  return m;
}

std::optional<std::string> current_user_name() {
  if (auto n = env_name("USERNAME")) return n;
  return env_name("USER");
}

std::optional<SessionImage> read_session_image(std::string_view key, std::string_view file_name) {
  if (!is_valid_session_key(key)) return std::nullopt;
  if (file_name.empty() || file_name.size() > kImageNameMaxBytes) return std::nullopt;
  // Dots are allowed for the extension, so ".." needs its own check; the loop below refuses "/"
  // and every other separator.
  if (file_name.find("..") != std::string_view::npos) return std::nullopt;
  for (char c : file_name) {
    if (!is_key_char(c) && c != '.') return std::nullopt;
  }
  auto bytes = read_regular_file(session_images_dir(key) / std::string(file_name));
  if (!bytes) return std::nullopt;

  size_t dot = file_name.rfind('.');
  // "a.b.webp" gives "webp". A name without a dot is compared whole, so "gif" gives image/gif; an
  // ending not matched below stays image/png.
  std::string_view ext = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
  const char* media = "image/png";
  if (ext == "jpg" || ext == "jpeg") {
    media = "image/jpeg";
  } else if (ext == "gif") {
    media = "image/gif";
  } else if (ext == "webp") {
    media = "image/webp";
  }
  return SessionImage{media, base64_encode(*bytes)};
}

}  // namespace velmo
