#include "checkpoint/diff.h"

#include <algorithm>
#include <vector>

#include <dtl/dtl.hpp>
#include <fmt/format.h>

#include "checkpoint/index.h"
#include "core/fs.h"
#include "core/path_guard.h"
#include "core/text.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

OrderedJson answer(std::string_view status, std::string_view message, std::string_view rel) {
  OrderedJson j = OrderedJson::object();
  j["status"] = status;
  j["message"] = message;
  j["rel"] = rel;
  j["lines"] = OrderedJson::array();
  j["added"] = 0;
  j["removed"] = 0;
  j["old_bytes"] = 0;
  j["new_bytes"] = 0;
  return j;
}

// The file key for the argument: "\" counts as a separator, as in the recorded keys; the path's
// place inside the workspace when the path guard accepts it, else the argument so separated.
std::string file_key(const fs::path& workspace, std::string_view rel) {
  std::string key(rel);
  std::ranges::replace(key, '\\', '/');
  if (auto resolved = resolve_tool_path(workspace, key))
    if (auto inside = normalize_path(workspace, *resolved)) return *inside;
  return key;
}

// Lines with their endings ("\n", "\r\n" or a lone "\r"); a last piece without one is a line too.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      lines.emplace_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string_view without_ending(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

OrderedJson diff_line(std::string_view tag, std::string_view text, uint64_t old_no, uint64_t new_no) {
  OrderedJson j = OrderedJson::object();
  j["tag"] = tag;
  j["text"] = without_ending(text);
  j["old_no"] = old_no;
  j["new_no"] = new_no;
  return j;
}

// One side of a comparison: its size, and its bytes unless it is over the limit.
struct Side {
  uint64_t size = 0;
  std::string bytes;
};

// A side larger than the limit is sized and never read.
std::optional<Side> read_side(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  std::error_code ec;
  const uint64_t size = fs::file_size(*path, ec);
  if (ec) return std::nullopt;
  if (size > kDiffSideLimit) return Side{size, {}};
  auto bytes = read_file(*path);
  if (!bytes) return std::nullopt;
  const uint64_t got = bytes->size();
  return Side{got, std::move(*bytes)};
}

std::optional<fs::path> step_copy_path(const fs::path& root, std::string_view session_key, uint64_t n,
                                       std::string_view key);

}  // namespace

std::optional<fs::path> key_to_relative_path(std::string_view key) {
  const fs::path parsed{std::string(key)};
  if (parsed.has_root_name() || parsed.has_root_directory()) return std::nullopt;
  fs::path out;
  for (const auto& part : parsed) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {
std::optional<fs::path> step_copy_path(const fs::path& root, std::string_view session_key, uint64_t n,
                                       std::string_view key) {
  if (!is_valid_checkpoint_key(session_key)) return std::nullopt;
  auto rel = key_to_relative_path(key);
  if (!rel) return std::nullopt;
  return checkpoint_files_dir(root, session_key, n) / *rel;
}
}  // namespace

std::optional<std::string> read_step_copy(const fs::path& root, std::string_view session_key, uint64_t n,
                                          std::string_view key) {
  if (!is_valid_checkpoint_key(session_key)) return std::nullopt;
  auto rel = key_to_relative_path(key);
  if (!rel) return std::nullopt;
  auto bytes = read_file(checkpoint_files_dir(root, session_key, n) / *rel);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::pair<uint64_t, std::string>> next_step_touching(const fs::path& root,
                                                                   std::string_view session_key, uint64_t n,
                                                                   std::string_view key) {
  if (!is_valid_checkpoint_key(session_key)) return std::nullopt;
  for (const auto& c : read_checkpoint_index(root, session_key)) {
    if (c.n <= n) continue;
    for (const auto& f : c.files)
      if (f.rel == key) return std::pair{c.n, f.state};
  }
  return std::nullopt;
}

std::optional<std::string_view> as_diff_text(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos || !is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

OrderedJson checkpoint_diff(const fs::path& root, const fs::path& workspace, std::string_view session_key, uint64_t n,
                            std::string_view rel) {
  const std::string key = file_key(workspace, rel);
  const bool readable = is_valid_checkpoint_key(session_key) && !is_eval_checkpoint_key(session_key);
  const std::vector<Checkpoint> records = readable ? read_checkpoint_index(root, session_key) : std::vector<Checkpoint>{};
  const auto record = std::ranges::find_if(records, [&](const Checkpoint& c) { return c.n == n; });
  if (record == records.end()) return answer("not_found", fmt::format("找不到第 {} 步的检查点", n), key);
  const auto entry = std::ranges::find_if(record->files, [&](const FileState& f) { return f.rel == key; });
  if (entry == record->files.end()) return answer("not_found", fmt::format("第 {} 步没有动过 {}", n, key), key);

  // Before the step.
  std::string message;
  Side before;
  if (entry->state == "absent") {
    message = fmt::format("第 {} 步**新建**了 {}（左边空着 = 改之前它不存在）。", n, key);
  } else if (entry->state == "unknown") {
    return answer("before_unknown",
                  fmt::format("第 {} 步没能留下 {} 的旧内容 —— {}。", n, key,
                              record->note.empty() ? std::string("这一步没能留下备份") : record->note),
                  key);
  } else {
    auto copy = read_side(step_copy_path(root, session_key, n, key));
    if (!copy) return answer("not_found", fmt::format("{} 在第 {} 步的备份读不出来", key, n), key);
    before = std::move(*copy);
  }

  // After the step: the next step's copy, else the file on disk now, when no link leads it outside.
  std::optional<Side> after;
  if (auto next = next_step_touching(root, session_key, n, key); next && next->second == "backed")
    after = read_side(step_copy_path(root, session_key, next->first, key));
  if (!after) {
    if (auto relpath = key_to_relative_path(key))
      if (check_link_escape(workspace, workspace / *relpath)) after = read_side(workspace / *relpath);
    if (!after) {
      auto next = next_step_touching(root, session_key, n, key);
      return answer("no_after",
                    next ? fmt::format("到第 {} 步时 {} 已经不存在了，没有内容可比", next->first, key)
                         : fmt::format("这是最后一次改动 {}，而且它现在已经不在了（被删掉或被移走），没有内容可比", key),
                    key);
    }
    message += fmt::format(
        "右边是**现在磁盘上**的 {} —— 这一步之后 Velmo 没再改过它，所以这一侧反映的是当前实际内容（你自己手动改的也会算进来）。",
        key);
  }

  if (before.size > kDiffSideLimit || after->size > kDiffSideLimit)
    return answer("too_large",
                  fmt::format("{} 太大（改前 {} KB、改后 {} KB，上限 {} KB），不做逐行对比", key, before.size / 1024,
                              after->size / 1024, kDiffSideLimit / 1024),
                  key);
  const auto old_text = as_diff_text(before.bytes);
  const auto new_text = as_diff_text(after->bytes);
  if (!old_text || !new_text)
    return answer("binary", fmt::format("{} 是二进制文件（含 NUL 字节或不是 UTF-8），不做逐行对比", key), key);

  const std::vector<std::string> a = split_lines(*old_text);
  const std::vector<std::string> b = split_lines(*new_text);
  dtl::Diff<std::string, std::vector<std::string>> d(a, b);
  d.compose();

  OrderedJson out = answer("ok", message, key);
  OrderedJson& lines = out["lines"];
  uint64_t old_no = 0, new_no = 0, added = 0, removed = 0;
  // A run of changes lists its removed lines before its added ones.
  std::vector<std::string> run_removed, run_added;
  auto flush = [&] {
    for (const auto& l : run_removed) lines.push_back(diff_line("-", l, ++old_no, 0)), ++removed;
    for (const auto& l : run_added) lines.push_back(diff_line("+", l, 0, ++new_no)), ++added;
    run_removed.clear();
    run_added.clear();
  };
  for (const auto& [elem, info] : d.getSes().getSequence()) {
    if (info.type == dtl::SES_DELETE) {
      run_removed.push_back(elem);
    } else if (info.type == dtl::SES_ADD) {
      run_added.push_back(elem);
    } else {
      flush();
      ++old_no;
      ++new_no;
      lines.push_back(diff_line(" ", elem, old_no, new_no));
    }
  }
  flush();
  out["added"] = added;
  out["removed"] = removed;
  out["old_bytes"] = before.size;
  out["new_bytes"] = after->size;
  return out;
}

}  // namespace velmo
