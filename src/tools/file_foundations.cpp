/*
 * Resolves path arguments against the roots open to reading, opens files beneath those roots, and
 * gives the file tools their shared text, glob and input helpers. A read passes from
 * input_nonblank to readable_target, which picks the root that admits the path, and then to
 * open_guarded, which opens the file relative to that same root. Searches take only the path,
 * through readable_roots, and turn their globs into expressions with glob_to_regex. Failures
 * travel back as text for the model, and the calling tool wraps them in an outcome.
 */
#include "tools/file_foundations.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/data_root.h"
#include "core/fs.h"
#include "core/path_guard.h"
#include "core/temp_files.h"
#include "core/text.h"

namespace velmo {

namespace fs = std::filesystem;

std::string path_text(const fs::path& p) { return decode_utf8_lossy(p.native()); }

std::expected<GuardedPath, std::string> readable_target(const fs::path& workdir, std::string_view path_arg) {
  const std::string trimmed(trim_ws(path_arg));
  fs::path candidate = fs::path(trimmed).is_absolute() ? fs::path(trimmed) : workdir / trimmed;
  candidate = collapse_path(candidate);
  const fs::path work = collapse_path(workdir);
  // The original argument is handed on here, while the branches below pass the collapsed
  // candidate.
  if (path_within(candidate, work)) return resolve_tool_target(workdir, path_arg);

  const fs::path home = collapse_path(claude_home_dir());
  const fs::path skills = home / "skills";
  if (path_within(candidate, skills)) return guard_under(skills, candidate);
  // Equality, not containment: this branch admits one file and leaves the rest of the home folder
  // closed.
  if (candidate == home / "VELMO.md") return guard_under(home, candidate);
  for (const auto& root : cached_extra_roots())
    if (path_within(candidate, root)) return guard_under(root, candidate);
  return std::unexpected(fmt::format(
      "路径越界：{} 不在工作目录 {} 内，也不在技能目录、全局规则文件、或「允许额外目录」里。只读工具只允许这几处。\n"
      "正确做法：说清楚这个目录没被放行，请用户去设置页 →「允许额外目录」加那个根。不要改用 bash cat / python 去读 —— "
      "那是绕过，不是解决。",
      path_text(candidate), path_text(work)));
}

std::expected<fs::path, std::string> readable_roots(const fs::path& workdir, std::string_view path_arg) {
  auto t = readable_target(workdir, path_arg);
  if (!t) return std::unexpected(t.error());
  return std::move(t->path);
}

OpenFailure open_failure(const GuardedPath& p, int err) {
  // tool_read turns an escaped failure into a skipped refusal, and any other into a plain read
  // error.
  if (err == EXDEV) return OpenFailure{err, link_escape_text(p.path), true};
  return OpenFailure{err, os_error_text(err), false};
}

std::expected<UniqueFd, OpenFailure> open_guarded(const GuardedPath& p, int flags) {
  auto fail = [&](int err) { return std::unexpected(open_failure(p, err)); };
  // The root descriptor closes on return; the file descriptor opened through it stays valid.
  auto root = open_root(p.root);
  if (!root) return fail(root.error());
  auto fd = open_beneath(*root, p.rel, flags);
  if (!fd) return fail(fd.error());
  return std::move(*fd);
}

ToolOutcome tool_refusal(std::string text, bool skipped) {
  auto o = tool_error_output(std::move(text));
  o.skipped = skipped;
  return o;
}

bool looks_binary(std::string_view bytes) {
  const size_t n = std::min(bytes.size(), kBinarySniffBytes);
  return std::memchr(bytes.data(), 0, n) != nullptr;
}

// The views point into `text`, so its buffer must outlive them. "a\r\n\nb" gives "a", "" and "b";
// a last line without "\n" keeps its "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = nl;
    // Without the first test, an empty line at offset 0 would read before the buffer.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

// Agrees with the size of split_lines: "a\n" counts 1, "a\nb" counts 2.
size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  if (text.back() != '\n') ++n;
  return n;
}

std::string glob_to_regex(std::string_view g) {
  std::string out = "^";
  for (size_t i = 0; i < g.size();) {
    const char c = g[i];
    if (c == '*' && i + 1 < g.size() && g[i + 1] == '*') {
      if (i + 2 < g.size() && g[i + 2] == '/') {
        out += "(?:.*/)?";
        i += 3;
      } else {
        out += ".*";
        i += 2;
      }
      continue;
    }
    if (c == '*') out += "[^/]*";
    else if (c == '?') out += "[^/]";
    else if (std::strchr("\\.+()|[]{}^$", c) != nullptr && c != '\0') {
      // Brackets and braces are escaped too, so "[ab]" and "{a,b}" match literally, not as sets or
      // alternatives.
      out += '\\';
      out += c;
    } else {
      out += c;
    }
    ++i;
  }
  out += "$";
  return out;
}

bool is_skip_dir(std::string_view name) {
  for (auto s : kSkipDirs) {
    if (s.size() != name.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < s.size() && eq; ++i) {
      char a = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      char b = s[i];
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      eq = a == b;
    }
    if (eq) return true;
  }
  return false;
}

size_t sweep_session_folders(const fs::path& workdir) {
  // The session's first message waits for this walk: a working folder as big as a whole home is
  // swept only as far as this many entries.
  constexpr size_t kMaxWorkdirEntries = 200'000;
  size_t removed = 0;
  // The entry cap covers this walk only; the skills sweep below is given none.
  if (!workdir.empty()) removed += sweep_stale_temps(workdir, is_skip_dir, kMaxWorkdirEntries);
  removed += sweep_stale_temps(claude_home_dir() / "skills");
  return removed;
}

std::optional<std::string> input_text(const Json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Callers that need the exact text, such as the grep pattern with its spaces, test with this and
// then read input_text.
std::optional<std::string> input_nonblank(const Json& input, const char* key) {
  auto t = input_text(input, key);
  if (!t) return std::nullopt;
  auto trimmed = trim_ws(*t);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<uint64_t> input_uint(const Json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // A non-negative number may still be stored as signed. Negatives, fractions and 3.0 give
  // nothing, so callers use their defaults.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

bool input_true(const Json& input, const char* key) {
  if (!input.is_object()) return false;
  auto it = input.find(key);
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace velmo
