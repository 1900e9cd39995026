// The write and edit tools: whole files written, exact passages replaced, inside the writable roots
// and the declared scope. Both open what the path guard checked, beneath its root.
#include "tools/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/open_beneath.h"
#include "core/path_guard.h"
#include "core/text.h"
#include "tools/file_foundations.h"
#include "tools/file_turns.h"

namespace velmo {

namespace fs = std::filesystem;

bool in_declared_scope(const SessionToolState& state, const fs::path& path) {
  auto& s = const_cast<SessionToolState&>(state);
  std::lock_guard lk(s.scope_mu);
  if (!s.scope_declared) return true;
  for (const auto& entry : s.declared_scope)
    if (path_within(path, entry)) return true;
  return false;
}

namespace {

ToolOutcome scope_question(const fs::path& path) {
  return tool_question_output(
      fmt::format("这一步要改 `{}`，但它不在你这次声明的工作范围里。要我做吗？", path_text(path)));
}

// Refused when the file changed since the call (or its step's checkpoint) looked at it.
constexpr std::string_view kChangedMeanwhile =
    "{} 在这期间被别的程序改过，这次没动它，免得盖掉那些改动。请重新 read 一遍再决定怎么改。";
// Passes of read, replace and rename an edit makes while other programs keep changing its file.
constexpr int kEditAttempts = 3;

std::string replace_all_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// The folder of a checked path, opened beneath its root (created with its missing parents when
// `create`), and the file's name in it.
struct OpenedFolder {
  UniqueFd dir;
  std::string name;
};

std::expected<OpenedFolder, OpenFailure> open_folder_of(const GuardedPath& p, bool create) {
  auto fail = [&](int err) { return std::unexpected(open_failure(p, err)); };
  if (p.rel.empty()) return fail(EISDIR);
  auto root = open_root(p.root);
  if (!root && root.error() == ENOENT && create) {
    std::error_code ec;
    fs::create_directories(p.root, ec);
    root = open_root(p.root);
  }
  if (!root) return fail(root.error());
  auto dir = open_dir_beneath(*root, p.rel.parent_path(), create);
  if (!dir) return fail(dir.error());
  return OpenedFolder{std::move(*dir), p.rel.filename().string()};
}


// The new text of an edit, or the outcome that refuses it.
struct Replaced {
  std::string text;
  size_t count = 0;
  size_t first_line = 0;
};

std::expected<Replaced, ToolOutcome> replace_passage(const std::string& bytes, const std::string& old_s,
                                                     const std::string& new_s, bool all, const std::string& shown) {
  if (looks_binary(bytes)) return std::unexpected(tool_error_output(fmt::format("{} 是二进制文件，改不了。", shown)));
  if (!is_valid_utf8(bytes))
    return std::unexpected(tool_error_output(fmt::format(
        "{} 不是合法的 UTF-8 文本（可能是 GBK 编码的老文件），edit 改不了，请用 bash 处理。", shown)));

  const bool crlf = bytes.find("\r\n") != std::string::npos;
  const std::string text = replace_all_crlf(bytes);
  const std::string needle = replace_all_crlf(old_s);
  const std::string repl = replace_all_crlf(new_s);

  std::vector<size_t> hits;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
    hits.push_back(pos);
  if (hits.empty())
    return std::unexpected(tool_error_output(fmt::format(
        "在 {} 里没找到这段原文。请重新 read 一遍确认 —— 注意缩进、空行、以及标点都要逐字一致（常见原因：把全角空格当成半角、行尾多了空格）。\n"
        "你给的原文前 120 字符：{}",
        shown, cut_chars(needle, 120))));
  std::vector<size_t> lines;
  {
    size_t line = 1, scanned = 0;
    for (size_t h : hits) {
      line += static_cast<size_t>(std::count(text.begin() + static_cast<ptrdiff_t>(scanned),
                                             text.begin() + static_cast<ptrdiff_t>(h), '\n'));
      scanned = h;
      lines.push_back(line);
    }
  }
  if (hits.size() > 1 && !all) {
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += "、";
      joined += std::to_string(lines[i]);
    }
    return std::unexpected(tool_error_output(fmt::format(
        "这段原文在 {} 里出现了 {} 次（第 {} 行）。为了不改错地方，请把 old_string 前后多带几行，定位到唯一一处；如果确实全都要改，把 replace_all 设成 true。",
        shown, hits.size(), joined)));
  }
  std::string out;
  out.reserve(text.size() + hits.size() * repl.size());
  size_t prev = 0;
  for (size_t h : hits) {
    out.append(text, prev, h - prev);
    out += repl;
    prev = h + needle.size();
  }
  out.append(text, prev, std::string::npos);
  if (crlf) {
    std::string with_cr;
    with_cr.reserve(out.size() + out.size() / 16);
    for (char c : out) {
      if (c == '\n') with_cr += '\r';
      with_cr += c;
    }
    out.swap(with_cr);
  }
  return Replaced{std::move(out), hits.size(), lines[0]};
}

}  // namespace

std::optional<StepFileHold> hold_file_for_step(const ToolContext& ctx, const Json& input) {
  if (!input_nonblank(input, "path")) return std::nullopt;
  auto resolved = resolve_tool_target(ctx.workdir, *input_text(input, "path"));
  if (!resolved) return std::nullopt;
  auto folder = open_folder_of(*resolved, false);
  if (!folder) return StepFileHold{take_file_turn(resolved->path.native()), FileIdentity{}};
  FileTurn turn = take_file_turn(folder->dir.get(), folder->name);
  return StepFileHold{std::move(turn), file_identity_at(folder->dir.get(), folder->name)};
}

ToolOutcome tool_write(const ToolContext& ctx, const Json& input) { return tool_write_with(system_file_calls(), ctx, input); }
ToolOutcome tool_edit(const ToolContext& ctx, const Json& input) { return tool_edit_with(system_file_calls(), ctx, input); }

ToolOutcome tool_write_with(FileCalls& calls, const ToolContext& ctx, const Json& input) {
  if (!input_nonblank(input, "path")) return tool_error_output("缺少参数 path");
  auto content = input_text(input, "content");
  if (!content) return tool_error_output("缺少参数 content");
  auto resolved = resolve_tool_target(ctx.workdir, *input_text(input, "path"));
  if (!resolved) return tool_refusal(resolved.error(), true);
  const fs::path& path = resolved->path;
  if (ctx.state && !in_declared_scope(*ctx.state, path)) return scope_question(path);
  // A folder where the file should go, reached through links that stay inside, is no file to write.
  struct stat st {};
  if (auto there = open_guarded(*resolved, O_PATH); there && ::fstat(there->get(), &st) == 0 && S_ISDIR(st.st_mode))
    return tool_error_output(fmt::format("{} 是个目录，不能当文件写", path_text(path)));
  auto folder = open_folder_of(*resolved, true);
  if (!folder) {
    if (folder.error().escaped) return tool_refusal(folder.error().text, true);
    return tool_error_output(fmt::format("创建目录 {} 失败：{}", path_text(path.parent_path()), folder.error().text));
  }
  const FileTurn turn = take_file_turn(folder->dir.get(), folder->name);
  // The whole file is replaced: what it is at the step's checkpoint (or now) is all it may be then.
  const FileIdentity seen = ctx.step_file.value_or(file_identity_at(folder->dir.get(), folder->name));
  auto w = write_atomic_at_unchanged(calls, folder->dir.get(), folder->name, *content, seen);
  if (!w) return tool_error_output(fmt::format("写入 {} 失败：{}", path_text(path), w.error()));
  if (!*w) return tool_error_output(fmt::format(kChangedMeanwhile, path_text(path)));
  return tool_text_output(
      fmt::format("已写入 {}（{} 字节，{} 行）", path_text(path), content->size(), count_lines(*content)));
}

ToolOutcome tool_edit_with(FileCalls& calls, const ToolContext& ctx, const Json& input) {
  if (!input_nonblank(input, "path")) return tool_error_output("缺少参数 path");
  auto old_s = input_text(input, "old_string");
  if (!old_s || old_s->empty()) return tool_error_output("缺少参数 old_string（不能是空字符串）");
  const std::string new_s = input_text(input, "new_string").value_or("");
  if (*old_s == new_s) return tool_error_output("old_string 和 new_string 一模一样，没必要改。");
  const bool all = input_true(input, "replace_all");
  auto resolved = resolve_tool_target(ctx.workdir, *input_text(input, "path"));
  if (!resolved) return tool_refusal(resolved.error(), true);
  const fs::path& path = resolved->path;
  const std::string shown = path_text(path);
  if (ctx.state && !in_declared_scope(*ctx.state, path)) return scope_question(path);
  const std::string not_a_file = fmt::format("{} 不是文件（不存在或者是目录）。写新文件请用 write。", shown);
  auto cannot_open = [&](const OpenFailure& f) {
    if (f.escaped) return tool_refusal(f.text, true);
    if (f.err == ENOENT || f.err == ENOTDIR || f.err == EISDIR) return tool_error_output(not_a_file);
    return tool_error_output(fmt::format("读不了 {}：{}", shown, f.text));
  };
  auto folder = open_folder_of(*resolved, false);
  if (!folder) return cannot_open(folder.error());
  const FileTurn turn = take_file_turn(folder->dir.get(), folder->name);

  // Another program may change the file between the read and the rename: the edit is then done again
  // on what the file holds now, unless a checkpoint holds the text it started from.
  for (int attempt = 1;; ++attempt) {
    auto opened = open_guarded(*resolved, O_RDONLY | O_NONBLOCK);
    if (!opened) return cannot_open(opened.error());
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) return tool_error_output(not_a_file);
    // The whole file is held several times over while it is changed; a huge one is left to the shell.
    if (static_cast<uint64_t>(st.st_size) > kEditMaxFileBytes)
      return tool_error_output(fmt::format("文件太大（{} 字节），不能用 edit 改；请改用 bash 处理", st.st_size));
    // Looked at before the read: a change during the read shows at the rename.
    const FileIdentity read_from = file_identity(opened->get());
    auto bytes = read_rest(opened->get());
    if (!bytes) return tool_error_output(fmt::format("读不了 {}：{}", shown, bytes.error()));
    *opened = UniqueFd();  // closed before the file is replaced
    if (ctx.step_file && read_from != *ctx.step_file) return tool_error_output(fmt::format(kChangedMeanwhile, shown));

    auto replaced = replace_passage(*bytes, *old_s, new_s, all, shown);
    if (!replaced) return std::move(replaced.error());
    auto w = write_atomic_at_unchanged(calls, folder->dir.get(), folder->name, replaced->text, read_from);
    if (!w) return tool_error_output(fmt::format("写入 {} 失败：{}", shown, w.error()));
    if (*w)
      return tool_text_output(fmt::format("已替换 {} 处（起始第 {} 行）{}。文件现在 {} 字节。", replaced->count,
                                          replaced->first_line, all ? "" : "，只动了这一处", replaced->text.size()));
    if (ctx.step_file || attempt == kEditAttempts) return tool_error_output(fmt::format(kChangedMeanwhile, shown));
  }
}

}  // namespace velmo
