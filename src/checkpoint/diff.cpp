/*
 * Finds a step's record and the file's entry in the index, loads a side from before and one from
 * after, and turns their line edits into a JSON answer. The checks run in a fixed order and the
 * first that fails decides the status, so later code can rely on what earlier checks settled. The
 * file is looked up by its shown key but opened under the entry's on-disk name. `checkpoint_diff`
 * parses the finished text, so both public forms come from the same path.
 */
#include "checkpoint/diff.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include <charconv>
#include <iterator>

#include "checkpoint/index.h"
#include "checkpoint/line_diff.h"
#include "core/json.h"
#include "core/fs.h"
#include "core/path_guard.h"
#include "core/text.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Failures carry the same fields in the same order as the success text written by hand below, so a
// reader needs one shape only. Both sizes stay 0 here, even for a file refused for its size.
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
  // A path the guard refuses is still harmless as a lookup key: it has to equal a recorded `rel`
  // before a side is read.
  return key;
}

// Takes off the whole run of trailing CR and LF, so "a\r\n" and "a" show the same text.
std::string_view without_ending(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// `text` as a JSON string, as the compact form writes it: '"', '\\' and control characters
// escaped, everything else (valid UTF-8 here) as it is.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the run not yet copied. Bytes that need no escape are appended in one piece when an
  // escape or the end is reached.
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a UTF-8 byte from 0x80 up would be negative in a signed char and pass for
    // a control character.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

void append_number(std::string& out, uint64_t n) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion cannot run
  // out of room.
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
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
  // Still a side, not nothing: the caller has to tell a file that is too large from one that
  // cannot be read.
  if (size > kDiffSideLimit) return Side{size, {}};
  auto bytes = read_file(*path);
  if (!bytes) return std::nullopt;
  // The file may have changed since it was sized, so the size follows the bytes actually held.
  const uint64_t got = bytes->size();
  return Side{got, std::move(*bytes)};
}

std::optional<fs::path> step_copy_path(const fs::path& root, std::string_view session_key, uint64_t n,
                                       std::string_view key);

}  // namespace

// "a/./b" gives "a/b", while "/a", "../a" and "." give nothing. A ".." is refused even where it
// would stay inside, as in "a/../b", because nothing is resolved here.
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
// Both keys are checked before they become part of a path. A refused key gives nothing, which
// `read_side` passes on just like a copy that cannot be read.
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
  // Read whole whatever its size; the limit on a side applies only through `read_side`.
  auto bytes = read_file(checkpoint_files_dir(root, session_key, n) / *rel);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

namespace {

// The first record after n that lists the file, and its entry there.
std::optional<std::pair<uint64_t, FileState>> next_entry_touching(const std::vector<Checkpoint>& records, uint64_t n,
                                                                  std::string_view key) {
  // Goes by line order, not by the smallest number: with records 5, 9, 7 that all list the file
  // and n = 5, the result is 9.
  for (const auto& c : records) {
    if (c.n <= n) continue;
    for (const auto& f : c.files)
      if (f.rel == key) return std::pair{c.n, f};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<uint64_t, std::string>> next_step_touching(const fs::path& root,
                                                                   std::string_view session_key, uint64_t n,
                                                                   std::string_view key) {
  if (!is_valid_checkpoint_key(session_key)) return std::nullopt;
  // The entry comes back as a copy, so it outlives the temporary list of records.
  auto next = next_entry_touching(read_checkpoint_index(root, session_key), n, key);
  if (!next) return std::nullopt;
  return std::pair{next->first, std::move(next->second.state)};
}

// The result is a view of the caller's bytes, which must outlive it.
std::optional<std::string_view> as_diff_text(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos || !is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::string checkpoint_diff_text(const fs::path& root, const fs::path& workspace, std::string_view session_key,
                                 uint64_t n, std::string_view rel) {
  const std::string key = file_key(workspace, rel);
  auto fail = [&](std::string_view status, std::string_view message) {
    return dump_compact(answer(status, message, key));
  };
  const bool readable = is_valid_checkpoint_key(session_key) && !is_eval_checkpoint_key(session_key);
  // An unfit key never reaches the index path. It leaves the list empty and so ends in the same
  // not_found answer as a missing step.
  const std::vector<Checkpoint> records = readable ? read_checkpoint_index(root, session_key) : std::vector<Checkpoint>{};
  const auto record = std::ranges::find_if(records, [&](const Checkpoint& c) { return c.n == n; });
  if (record == records.end()) return fail("not_found", fmt::format("找不到第 {} 步的检查点", n));
  const auto entry = std::ranges::find_if(record->files, [&](const FileState& f) { return f.rel == key; });
  if (entry == record->files.end()) return fail("not_found", fmt::format("第 {} 步没有动过 {}", n, key));

  // Before the step.
  std::string message;
  // Left as it is for a file the step created: size 0 and no bytes, so the comparison runs against
  // nothing.
  Side before;
  if (entry->state == "absent") {
    message = fmt::format("第 {} 步**新建**了 {}（左边空着 = 改之前它不存在）。", n, key);
  } else if (entry->state == "unknown") {
    return fail("before_unknown", fmt::format("第 {} 步没能留下 {} 的旧内容 —— {}。", n, key,
                                              record->note.empty() ? std::string("这一步没能留下备份") : record->note));
  } else {
    auto copy = read_side(step_copy_path(root, session_key, n, entry->on_disk()));
    if (!copy) return fail("not_found", fmt::format("{} 在第 {} 步的备份读不出来", key, n));
    before = std::move(*copy);
  }

  // After the step: the next step's copy, else the file on disk now, when no link leads it outside.
  std::optional<Side> after;
  // A step's copy holds the file as it was before that step, so the next one that lists the file
  // shows what step n left. If steps 3 and 7 list it, the after side of step 3 comes from files/7.
  const auto next = next_entry_touching(records, n, key);
  if (next && next->second.state == "backed")
    after = read_side(step_copy_path(root, session_key, next->first, next->second.on_disk()));
  if (!after) {
    if (auto relpath = key_to_relative_path(entry->on_disk()))
      if (check_link_escape(workspace, workspace / *relpath)) after = read_side(workspace / *relpath);
    if (!after)
      return fail("no_after",
                  next ? fmt::format("到第 {} 步时 {} 已经不存在了，没有内容可比", next->first, key)
                       : fmt::format("这是最后一次改动 {}，而且它现在已经不在了（被删掉或被移走），没有内容可比", key));
    message += fmt::format(
        "右边是**现在磁盘上**的 {} —— 这一步之后 Velmo 没再改过它，所以这一侧反映的是当前实际内容（你自己手动改的也会算进来）。",
        key);
  }

  // Must come before the text check: an oversized side has no bytes and would be compared as an
  // empty file. Exactly 1048576 bytes still passes. The division rounds down, so 1048577 bytes is
  // reported as 1024 KB.
  if (before.size > kDiffSideLimit || after->size > kDiffSideLimit)
    return fail("too_large", fmt::format("{} 太大（改前 {} KB、改后 {} KB，上限 {} KB），不做逐行对比", key,
                                         before.size / 1024, after->size / 1024, kDiffSideLimit / 1024));
  const auto old_text = as_diff_text(before.bytes);
  const auto new_text = as_diff_text(after->bytes);
  if (!old_text || !new_text)
    return fail("binary", fmt::format("{} 是二进制文件（含 NUL 字节或不是 UTF-8），不做逐行对比", key));

  // The lines are views into `before` and `after`, and the edits index into these lists, so
  // neither side may change until the loop below is done.
  const std::vector<std::string_view> a = split_diff_lines(*old_text);
  const std::vector<std::string_view> b = split_diff_lines(*new_text);
  const std::vector<LineEdit> edits = diff_lines(a, b);

  // The answer is written as text: a tree of one JSON object per line would take many times the
  // memory of the files compared.
  std::string out;
  // An estimate to avoid regrowth: the fixed text of an edit takes 42 bytes with its comma,
  // leaving 6 for the two numbers. Escapes or longer numbers just let the string grow.
  out.reserve(before.size + after->size + edits.size() * 48 + message.size() + key.size() + 128);
  out += R"({"status":"ok","message":)";
  append_json_string(out, message);
  out += R"(,"rel":)";
  append_json_string(out, key);
  out += R"(,"lines":[)";
  uint64_t added = 0, removed = 0;
  for (size_t k = 0; k < edits.size(); ++k) {
    const LineEdit& e = edits[k];
    if (k > 0) out += ',';
    out += R"({"tag":")";
    out += e.tag;
    out += R"(","text":)";
    // An added line exists only in `b`; removed and kept lines are taken from `a`.
    append_json_string(out, without_ending(e.tag == '+' ? b[e.after] : a[e.before]));
    out += R"(,"old_no":)";
    // Numbers count from 1, and 0 marks the side that lacks the line. A line removed at index 4
    // gives 5 and 0; one kept at indexes 4 and 6 gives 5 and 7.
    append_number(out, e.tag == '+' ? 0 : e.before + 1ull);
    out += R"(,"new_no":)";
    append_number(out, e.tag == '-' ? 0 : e.after + 1ull);
    out += '}';
    added += e.tag == '+';
    removed += e.tag == '-';
  }
  fmt::format_to(std::back_inserter(out), R"(],"added":{},"removed":{},"old_bytes":{},"new_bytes":{}}})", added,
                 removed, before.size, after->size);
  return out;
}

OrderedJson checkpoint_diff(const fs::path& root, const fs::path& workspace, std::string_view session_key, uint64_t n,
                            std::string_view rel) {
  // The last argument turns exceptions off, so text that failed to parse would give a discarded
  // value. This form builds the full tree that the text form avoids.
  return OrderedJson::parse(checkpoint_diff_text(root, workspace, session_key, n, rel), nullptr, false);
}

}  // namespace velmo
