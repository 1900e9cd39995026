#include "checkpoint/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "history/log_store.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

bool read_text(const Json& obj, const char* key, bool required, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_unsigned(const Json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

std::optional<FileState> read_file_state(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  FileState f;
  if (!read_text(v, "rel", true, f.rel) || !read_text(v, "state", true, f.state) ||
      !read_text(v, "after", false, f.after)) {
    return std::nullopt;
  }
  return f;
}

}  // namespace

fs::path checkpoint_session_dir(const fs::path& root, std::string_view key) { return root / std::string(key); }

fs::path checkpoint_files_dir(const fs::path& root, std::string_view key, uint64_t n) {
  return checkpoint_session_dir(root, key) / "files" / std::to_string(n);
}

std::optional<Checkpoint> parse_checkpoint_line(std::string_view line) {
  std::string_view text = trim_ws(line);
  if (text.empty()) return std::nullopt;
  JsonReadOptions opts;
  opts.reject_duplicate_keys = true;
  auto v = parse_json_strict(text, opts);
  if (!v || !v->is_object()) return std::nullopt;

  Checkpoint c;
  if (!read_unsigned(*v, "n", c.n) || !read_unsigned(*v, "t_ms", c.t_ms)) return std::nullopt;
  if (!read_text(*v, "tool", true, c.tool) || !read_text(*v, "label", true, c.label)) return std::nullopt;
  auto files = v->find("files");
  if (files == v->end() || !files->is_array()) return std::nullopt;
  for (const Json& f : *files) {
    auto fsr = read_file_state(f);
    if (!fsr) return std::nullopt;
    c.files.push_back(std::move(*fsr));
  }
  if (!read_text(*v, "kind", false, c.kind) || !read_text(*v, "note", false, c.note)) return std::nullopt;
  return c;
}

std::vector<Checkpoint> read_checkpoint_index(const fs::path& root, std::string_view key) {
  std::vector<Checkpoint> out;
  auto bytes = read_file(checkpoint_session_dir(root, key) / kCheckpointIndexFile);
  if (!bytes) return out;
  // Lines are split before decoding: a damaged line costs only itself.
  std::string_view text = *bytes;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::string_view line = text.substr(start, end - start);
    if (!is_valid_utf8(line)) {
      // skipped alone
    } else if (auto c = parse_checkpoint_line(line)) {
      out.push_back(std::move(*c));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

OrderedJson checkpoint_to_json(const Checkpoint& c) {
  OrderedJson files = OrderedJson::array();
  for (const FileState& f : c.files) {
    OrderedJson e = OrderedJson::object();
    e["rel"] = f.rel;
    e["state"] = f.state;
    e["after"] = f.after;
    files.push_back(std::move(e));
  }
  OrderedJson j = OrderedJson::object();
  j["n"] = c.n;
  j["t_ms"] = c.t_ms;
  j["tool"] = c.tool;
  j["label"] = c.label;
  j["files"] = std::move(files);
  j["kind"] = c.kind;
  j["note"] = c.note;
  return j;
}

std::string serialize_checkpoint(const Checkpoint& c) { return dump_compact(checkpoint_to_json(c)); }

bool is_valid_checkpoint_key(std::string_view key) {
  if (is_valid_session_key(key)) return true;
  const size_t sub = key.rfind("-sub");
  if (sub == std::string_view::npos || !is_valid_session_key(key.substr(0, sub))) return false;
  const std::string_view digits = key.substr(sub + 4);
  return !digits.empty() && digits.size() <= 20 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<void, std::string> append_checkpoint_index(const fs::path& root, std::string_view key,
                                                         const Checkpoint& record) {
  const fs::path dir = checkpoint_session_dir(root, key);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(fmt::format("创建目录失败（{}）：{}", dir.string(), os_error_text(ec)));
  std::lock_guard hold(checkpoint_key_lock(key));
  return append_line(dir / kCheckpointIndexFile, serialize_checkpoint(record) + "\n");
}

std::mutex& checkpoint_key_lock(std::string_view key) {
  static std::mutex map_mu;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>, std::less<>>();
  std::lock_guard hold(map_mu);
  auto it = locks->find(key);
  if (it == locks->end()) it = locks->emplace(std::string(key), std::make_unique<std::mutex>()).first;
  return *it->second;
}

namespace {

// Step numbers handed out and not yet recorded, per key.
std::mutex& reserved_mu() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::set<uint64_t>, std::less<>>& reserved_numbers() {
  static auto* m = new std::map<std::string, std::set<uint64_t>, std::less<>>();
  return *m;
}

}  // namespace

uint64_t reserve_checkpoint_number(const fs::path& root, std::string_view key) {
  std::lock_guard hold(checkpoint_key_lock(key));
  uint64_t n = next_checkpoint_number(root, key);
  std::lock_guard r(reserved_mu());
  auto& taken = reserved_numbers()[std::string(key)];
  while (taken.contains(n) && n < UINT64_MAX) ++n;
  taken.insert(n);
  return n;
}

void release_checkpoint_number(std::string_view key, uint64_t n) {
  std::lock_guard r(reserved_mu());
  auto it = reserved_numbers().find(key);
  if (it == reserved_numbers().end()) return;
  it->second.erase(n);
  if (it->second.empty()) reserved_numbers().erase(it);
}

bool is_eval_checkpoint_key(std::string_view key) { return key == kEvalCheckpointKey; }

uint64_t next_checkpoint_number(const fs::path& root, std::string_view key) {
  const std::vector<Checkpoint> records = read_checkpoint_index(root, key);
  uint64_t n = records.size() + 1;
  for (const Checkpoint& c : records) {
    if (c.n >= n && c.n < UINT64_MAX) n = c.n + 1;
  }
  return n;
}

OrderedJson checkpoint_list_json(const fs::path& root, std::string_view key) {
  OrderedJson out = OrderedJson::array();
  if (!is_valid_session_key(key)) return out;
  for (const Checkpoint& c : read_checkpoint_index(root, key)) out.push_back(checkpoint_to_json(c));
  return out;
}

}  // namespace velmo
