#include "tools/git_guards.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/path_guard.h"
#include "core/text.h"
#include "core/unicode_case.h"
#include "platform/captured_run.h"
#include "policy/policy.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

std::string lossy_trimmed(std::string_view bytes) { return std::string(trim_ws(decode_utf8_lossy(bytes))); }

std::expected<platform::CapturedRun, std::string> run_git(std::vector<std::string> args,
                                                           const std::atomic<bool>* stop) {
  // The repository's file system monitor is a program named by its configuration; never start it.
  std::vector<std::string> argv = {"git", "-c", "core.fsmonitor=false", "--literal-pathspecs"};
  for (auto& a : args) argv.push_back(std::move(a));
  return platform::run_captured(argv, stop);
}

// Quoted spans removed: a quote opens a span that the next equal quote closes; both quotes and
// what lies between them go; an unclosed span takes the rest.
std::string without_quoted_spans(std::string_view command) {
  std::string out;
  char open = 0;
  for (char c : command) {
    if (open) {
      if (c == open) open = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      open = c;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// The pattern one segment's words hit, if any.
std::optional<std::string_view> git_pattern(const std::vector<std::string>& words) {
  auto git = std::find(words.begin(), words.end(), "git");
  if (git == words.end() || git + 1 == words.end()) return std::nullopt;
  const auto sub = git + 1;
  const auto rest = sub + 1;  // the words after the subcommand
  const auto end = words.end();
  if (*sub == "checkout") {
    if (rest != end && *rest == "--" && std::find(rest + 1, end, ".") != end) return "git checkout -- .";
  } else if (*sub == "reset") {
    if (rest != end && *rest == "--hard") return "git reset --hard";
  } else if (*sub == "clean") {
    for (auto it = rest; it != end; ++it)
      if (!it->empty() && it->front() == '-' && it->find('f') != std::string::npos) return "git clean -f";
  } else if (*sub == "restore") {
    for (auto it = rest; it != end; ++it)
      if (*it == "." || *it == ":/" || *it == "--") return "git restore .";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> git_write_guard(const Json& input, const fs::path& work_dir, const std::atomic<bool>* stop) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find("path");
  if (it == input.end()) it = input.find("file_path");
  if (it == input.end() || !it->is_string()) return std::nullopt;
  const std::string path_text = it->get<std::string>();
  if (path_text.empty()) return std::nullopt;

  const fs::path given(path_text);
  const fs::path path = given.is_absolute() ? given : work_dir / given;
  // Only paths the file tools would accept are looked at, so git never runs in a folder outside the
  // workspace roots.
  auto resolved = resolve_tool_path(work_dir, path_text);
  if (!resolved) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*resolved, ec) || !resolved->has_parent_path()) return std::nullopt;

  auto top = run_git({"-C", resolved->parent_path().string(), "rev-parse", "--show-toplevel"}, stop);
  if (!top || top->exit_code != 0) return std::nullopt;
  const std::string root = lossy_trimmed(top->out);
  if (root.empty()) return std::nullopt;

  auto status = run_git({"-C", root, "status", "--porcelain", "--", resolved->string()}, stop);
  if (!status) return std::nullopt;
  std::string_view out = status->out;
  const size_t nl = out.find('\n');
  std::string_view first = out.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  const std::string line = lossy_trimmed(first);
  if (line.empty()) return std::nullopt;
  return fmt::format("这个文件被拦下了：`{}`\n\n它在 git 里有未提交的改动（`{}`）。整文件覆盖（write）会把用户还没提交的工作**直接冲掉**，找不回来。\n\n改用 `edit` 定点替换（那个不会被拦），或者先让用户确认这一版还行、提交之后再整文件重写。",
                     path.string(), line);
}

std::optional<std::string> git_command_guard(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find("command");
  if (it == input.end() || !it->is_string()) return std::nullopt;
  const std::string command = it->get<std::string>();
  const std::string bare = without_quoted_spans(command);

  // With the quoted spans gone, the policy's splitters cut the text as plain shell.
  for (const std::string& segment : split_command_segments(bare)) {
    std::vector<std::string> words = split_shell_words(segment);
    for (auto& w : words) w = to_lower_unicode(w);
    if (auto pattern = git_pattern(words)) {
      return fmt::format(
          "这条命令被拦下了：`{}`\n\n它属于「打包式 git 命令」（命中 `{}`），会**成片**改动或删除工作区里还没提交的文件，而且 `git status` 有时还显示干净（行尾被改时 stat 缓存不刷新，看不出变化）。\n\n**2026-11-15 实测**：一条 `git restore .` 把 140 个文件的行尾悄悄改掉了，用户完全不知道。\n\n要回退就**只点名一个文件**（例如 `git checkout -- src/a.ts`），并且先跑 `git diff --stat` 让用户看一眼再动手。",
          command, *pattern);
    }
  }
  return std::nullopt;
}

}  // namespace velmo
