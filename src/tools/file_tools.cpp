#include "tools/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/base64.h"
#include "core/fs.h"
#include "core/path_guard.h"
#include "core/text.h"
#include "tools/file_foundations.h"
#include "tools/image_attach.h"
#include "tools/text_decode.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

ToolOutcome refusal(std::string text, bool skipped) {
  auto o = tool_error_output(std::move(text));
  o.skipped = skipped;
  return o;
}

struct File {
  int fd = -1;
  // Non-blocking, so that a named pipe without a writer cannot hold the turn; regular files ignore it.
  explicit File(const fs::path& p) { fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  // Reads up to n bytes; -1 on error (errno set).
  ssize_t read_some(char* buf, size_t n) {
    for (;;) {
      const ssize_t r = ::read(fd, buf, n);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
};

// ---------------------------------------------------------------- read

enum class TextMode { kUtf8, kUtf8Lossy, kLegacy };

// Incremental UTF-8 validity over chunks: carries an incomplete trailing sequence to the next chunk.
class Utf8Stream {
 public:
  void feed(std::string_view chunk) {
    if (!valid_) return;
    std::string_view data = chunk;
    std::string joined;
    if (!carry_.empty()) {
      joined = carry_ + std::string(chunk);
      data = joined;
      carry_.clear();
    }
    // Hold back a trailing sequence that may continue in the next chunk.
    size_t cut = data.size();
    for (size_t back = 1; back <= 3 && back <= data.size(); ++back) {
      const auto b = static_cast<unsigned char>(data[data.size() - back]);
      if ((b & 0xC0) == 0x80) continue;
      const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (need > back) cut = data.size() - back;
      break;
    }
    if (!is_valid_utf8(data.substr(0, cut))) valid_ = false;
    carry_.assign(data.substr(cut));
  }
  bool finish() { return valid_ && carry_.empty(); }

 private:
  bool valid_ = true;
  std::string carry_;
};

std::string decode_line(std::string_view raw, TextMode mode) {
  switch (mode) {
    case TextMode::kUtf8:
      return std::string(raw);
    case TextMode::kUtf8Lossy:
      return decode_utf8_lossy(raw);
    case TextMode::kLegacy:
      if (auto t = decode_code_page(raw, kLegacyCodePage)) return *t;
      return decode_utf8_lossy(raw);
  }
  return std::string(raw);
}

constexpr size_t kChunk = 1 << 20;

ToolOutcome read_image(const fs::path& path, const std::string& shown, uint64_t size, bool* not_an_image) {
  *not_an_image = false;
  if (size > kImageAttachLimit) {
    // Only a real picture gets the size message; anything else is read as text below.
    File f(path);
    char head[16] = {};
    const ssize_t n = f.fd >= 0 ? f.read_some(head, sizeof head) : -1;
    if (n < 0 || !sniff_image_type(std::string_view(head, static_cast<size_t>(n)))) {
      *not_an_image = true;
      return {};
    }
    // The run of spaces inside this text is part of the text the model sees; keep it.
    return tool_error_output(fmt::format(
        "{} 有 {:.1f} MB，超过单张 {} MB 上限，没塞进上下文。                 需要看的话先缩小（截图时指定更小的区域），或让用户直接看。",
        shown, static_cast<double>(size) / 1048576.0, kImageAttachLimit / 1048576));
  }
  auto bytes = read_file(path);
  if (!bytes) return tool_error_output(fmt::format("读不了 {}：{}", shown, bytes.error()));
  auto type = sniff_image_type(*bytes);
  if (!type) {
    *not_an_image = true;
    return {};
  }
  ToolOutcome o = tool_text_output(fmt::format("这是图片 {}（{:.1f} KB），已经附在下面，直接看就行。", shown,
                                               static_cast<double>(bytes->size()) / 1024.0));
  o.images.push_back({*type, base64_encode(*bytes)});
  return o;
}

}  // namespace

ToolOutcome tool_read(const ToolContext& ctx, const Json& input) {
  auto path_arg = input_nonblank(input, "path");
  if (!path_arg) return tool_error_output("缺少参数 path");
  auto resolved = readable_roots(ctx.workdir, *input_text(input, "path"));
  if (!resolved) return refusal(resolved.error(), true);
  const fs::path path = *resolved;
  const std::string shown = path_text(path);

  struct stat st {};
  const bool have_stat = ::stat(path.c_str(), &st) == 0;
  if (image_mime_for_path(path) && have_stat && S_ISREG(st.st_mode)) {
    bool not_an_image = false;
    auto o = read_image(path, shown, static_cast<uint64_t>(st.st_size), &not_an_image);
    if (!not_an_image) return o;
  }

  File f(path);
  if (f.fd < 0) return tool_error_output(fmt::format("读不了 {}：{}", shown, os_error_text(errno)));
  auto buf = std::make_unique<char[]>(kChunk);

  // Pass 1: binary test, byte-order mark, whole-file UTF-8 validity and the line count.
  uint64_t total = 0, newlines = 0;
  char last = '\n';
  bool bom = false, first = true;
  Utf8Stream utf8;
  for (;;) {
    const ssize_t n = f.read_some(buf.get(), kChunk);
    if (n < 0) return tool_error_output(fmt::format("读不了 {}：{}", shown, os_error_text(errno)));
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    if (first) {
      first = false;
      // The sniff needs the first 8192 bytes; the first read of a regular file delivers them.
      if (looks_binary(chunk)) {
        const uint64_t size = have_stat ? static_cast<uint64_t>(st.st_size) : static_cast<uint64_t>(n);
        return tool_error_output(fmt::format("{} 是二进制文件（{} 字节），读不了。需要的话用 bash 里的命令处理。", shown, size));
      }
      if (chunk.size() >= 3 && chunk.substr(0, 3) == "\xEF\xBB\xBF") {
        bom = true;
        chunk.remove_prefix(3);
      }
    }
    total += chunk.size();
    newlines += static_cast<uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    if (!chunk.empty()) last = chunk.back();
    if (!bom) utf8.feed(chunk);
  }
  const uint64_t n_lines = total == 0 ? 0 : newlines + (last != '\n' ? 1 : 0);
  if (n_lines == 0) return tool_text_output(fmt::format("{} 是空文件。", shown));
  const TextMode mode = bom ? TextMode::kUtf8Lossy : utf8.finish() ? TextMode::kUtf8 : TextMode::kLegacy;

  const auto offset = input_uint(input, "offset");
  const uint64_t start = offset ? (*offset > 0 ? *offset - 1 : 0) : 0;
  if (start >= n_lines)
    return tool_error_output(fmt::format("offset {} 超出文件范围（{} 共 {} 行）", *offset, shown, n_lines));
  const auto limit = input_uint(input, "limit");
  const uint64_t window = limit ? (*limit == 0 ? 1 : std::min<uint64_t>(*limit, kReadMaxLines)) : kReadDefaultLines;
  const uint64_t end = std::min(n_lines, start + window);

  // Pass 2: decode only the window.
  if (::lseek(f.fd, bom ? 3 : 0, SEEK_SET) < 0)
    return tool_error_output(fmt::format("读不了 {}：{}", shown, os_error_text(errno)));
  std::string out;
  std::string pending;  // the current line's bytes when it spans chunks
  uint64_t line = 0;
  // `ended`: the line was closed by "\n", so a "\r" before it belongs to the line break.
  auto emit = [&](std::string_view raw, bool ended) {
    if (line >= start && line < end) {
      if (ended && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      fmt::format_to(std::back_inserter(out), "{:>6}\t{}\n", line + 1, decode_line(raw, mode));
    }
    ++line;
  };
  while (line < end) {
    const ssize_t n = f.read_some(buf.get(), kChunk);
    if (n < 0) return tool_error_output(fmt::format("读不了 {}：{}", shown, os_error_text(errno)));
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    size_t pos = 0;
    while (pos < chunk.size() && line < end) {
      const size_t nl = chunk.find('\n', pos);
      if (nl == std::string_view::npos) {
        if (line >= start) pending.append(chunk.substr(pos));
        pos = chunk.size();
        break;
      }
      if (!pending.empty()) {
        pending.append(chunk.substr(pos, nl - pos));
        emit(pending, true);
        pending.clear();
      } else {
        emit(chunk.substr(pos, nl - pos), true);
      }
      pos = nl + 1;
    }
  }
  if (line < end) emit(pending, false);  // a last line without "\n"
  if (end < n_lines)
    fmt::format_to(std::back_inserter(out), "\n…（文件共 {} 行，本次显示 {}-{}；要接着读请把 offset 设为 {}）\n", n_lines,
                   start + 1, end, end + 1);
  return tool_text_output(std::move(out));
}

// ---------------------------------------------------------------- write / edit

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

std::string replace_all_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

}  // namespace

ToolOutcome tool_write(const ToolContext& ctx, const Json& input) {
  if (!input_nonblank(input, "path")) return tool_error_output("缺少参数 path");
  auto content = input_text(input, "content");
  if (!content) return tool_error_output("缺少参数 content");
  auto resolved = resolve_tool_path(ctx.workdir, *input_text(input, "path"));
  if (!resolved) return refusal(resolved.error(), true);
  const fs::path path = *resolved;
  if (ctx.state && !in_declared_scope(*ctx.state, path)) return scope_question(path);
  std::error_code ec;
  if (fs::is_directory(path, ec)) return tool_error_output(fmt::format("{} 是个目录，不能当文件写", path_text(path)));
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      return tool_error_output(
          fmt::format("创建目录 {} 失败：{}", path_text(path.parent_path()), os_error_text(ec)));
  }
  if (auto w = write_atomic(path, *content); !w)
    return tool_error_output(fmt::format("写入 {} 失败：{}", path_text(path), w.error()));
  return tool_text_output(
      fmt::format("已写入 {}（{} 字节，{} 行）", path_text(path), content->size(), count_lines(*content)));
}

ToolOutcome tool_edit(const ToolContext& ctx, const Json& input) {
  if (!input_nonblank(input, "path")) return tool_error_output("缺少参数 path");
  auto old_s = input_text(input, "old_string");
  if (!old_s || old_s->empty()) return tool_error_output("缺少参数 old_string（不能是空字符串）");
  const std::string new_s = input_text(input, "new_string").value_or("");
  if (*old_s == new_s) return tool_error_output("old_string 和 new_string 一模一样，没必要改。");
  const bool all = input_true(input, "replace_all");
  auto resolved = resolve_tool_path(ctx.workdir, *input_text(input, "path"));
  if (!resolved) return refusal(resolved.error(), true);
  const fs::path path = *resolved;
  const std::string shown = path_text(path);
  if (ctx.state && !in_declared_scope(*ctx.state, path)) return scope_question(path);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return tool_error_output(fmt::format("{} 不是文件（不存在或者是目录）。写新文件请用 write。", shown));
  auto bytes = read_file(path);
  if (!bytes) return tool_error_output(fmt::format("读不了 {}：{}", shown, bytes.error()));
  if (looks_binary(*bytes)) return tool_error_output(fmt::format("{} 是二进制文件，改不了。", shown));
  if (!is_valid_utf8(*bytes))
    return tool_error_output(fmt::format(
        "{} 不是合法的 UTF-8 文本（可能是 GBK 编码的老文件），edit 改不了，请用 bash 处理。", shown));

  const bool crlf = bytes->find("\r\n") != std::string::npos;
  const std::string text = replace_all_crlf(*bytes);
  const std::string needle = replace_all_crlf(*old_s);
  const std::string repl = replace_all_crlf(new_s);

  std::vector<size_t> hits;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
    hits.push_back(pos);
  if (hits.empty())
    return tool_error_output(fmt::format(
        "在 {} 里没找到这段原文。请重新 read 一遍确认 —— 注意缩进、空行、以及标点都要逐字一致（常见原因：把全角空格当成半角、行尾多了空格）。\n"
        "你给的原文前 120 字符：{}",
        shown, cut_chars(needle, 120)));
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
    return tool_error_output(fmt::format(
        "这段原文在 {} 里出现了 {} 次（第 {} 行）。为了不改错地方，请把 old_string 前后多带几行，定位到唯一一处；如果确实全都要改，把 replace_all 设成 true。",
        shown, hits.size(), joined));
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
  if (auto w = write_atomic(path, out); !w)
    return tool_error_output(fmt::format("写入 {} 失败：{}", shown, w.error()));
  return tool_text_output(fmt::format("已替换 {} 处（起始第 {} 行）{}。文件现在 {} 字节。", hits.size(), lines[0],
                                      all ? "" : "，只动了这一处", out.size()));
}

// ---------------------------------------------------------------- glob / grep

namespace {

// The base folder of a search: the working folder, or the path argument resolved for reading.
std::expected<fs::path, ToolOutcome> search_base(const ToolContext& ctx, const Json& input) {
  if (!input_nonblank(input, "path")) return ctx.workdir;
  auto r = readable_roots(ctx.workdir, *input_text(input, "path"));
  if (!r) return std::unexpected(refusal(r.error(), false));
  return *r;
}

std::string_view name_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::string slashes(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

RE2::Options quiet_options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

ToolOutcome tool_glob(const ToolContext& ctx, const Json& input) {
  auto pattern = input_nonblank(input, "pattern");
  if (!pattern) return tool_error_output("缺少参数 pattern");
  auto base = search_base(ctx, input);
  if (!base) return base.error();
  const std::string translated = glob_to_regex(slashes(*pattern));
  RE2 re(translated, quiet_options());
  if (!re.ok()) return tool_error_output(fmt::format("模式不合法：{}", re.error()));
  struct stat st {};
  if (::stat(base->c_str(), &st) != 0) return tool_error_output(fmt::format("路径不存在：{}", path_text(*base)));

  const bool by_name = pattern->find('/') == std::string::npos;
  const auto entries = walk_workspace(ctx.workdir, *base);
  std::vector<const WalkEntry*> matches;
  for (const auto& e : entries)
    if (RE2::FullMatch(e.rel, re) || (by_name && RE2::FullMatch(name_of(e.rel), re))) matches.push_back(&e);
  if (matches.empty())
    return tool_text_output(
        fmt::format("没有匹配 {} 的文件（在 {} 下扫了 {} 个文件）。", *pattern, path_text(*base), entries.size()));
  std::string out = fmt::format("匹配到 {} 个文件", matches.size());
  if (matches.size() > kGlobMaxListed) out += fmt::format("（只列前 {} 个）", kGlobMaxListed);
  out += "：\n";
  for (size_t i = 0; i < matches.size() && i < kGlobMaxListed; ++i) {
    out += matches[i]->rel;
    out += '\n';
  }
  return tool_text_output(std::move(out));
}

namespace {

// Whether searching a whole LF-only buffer at once finds exactly the lines that a line-by-line search
// finds. Not for "\A" and "\z" (they would mean the ends of the file, not of each line), "\C" (any
// byte, a line break included) or a flag group that turns multi-line mode off.
bool whole_buffer_search_ok(std::string_view p) {
  if (p.find("\\A") != std::string_view::npos || p.find("\\z") != std::string_view::npos ||
      p.find("\\C") != std::string_view::npos)
    return false;
  for (size_t at = p.find("(?"); at != std::string_view::npos; at = p.find("(?", at + 2)) {
    const size_t flags_end = p.find_first_of(":)", at + 2);
    const std::string_view flags = p.substr(at + 2, flags_end == std::string_view::npos ? p.npos : flags_end - at - 2);
    const size_t dash = flags.find('-');
    if (dash != std::string_view::npos && flags.find('m', dash) != std::string_view::npos) return false;
  }
  return true;
}

std::string hit_line(std::string_view rel, size_t number, std::string_view line) {
  return fmt::format("{}:{}:{}", rel, number, cut_chars(trim_ws_end(line), kGrepLineChars));
}

}  // namespace

ToolOutcome tool_grep(const ToolContext& ctx, const Json& input) {
  if (!input_nonblank(input, "pattern")) return tool_error_output("缺少参数 pattern");
  const std::string pattern = *input_text(input, "pattern");
  auto base = search_base(ctx, input);
  if (!base) return base.error();
  const bool ignore_case = input_true(input, "ignore_case");
  RE2::Options opts = quiet_options();
  opts.set_case_sensitive(!ignore_case);
  RE2 re(pattern, opts);
  if (!re.ok()) return tool_error_output(fmt::format("正则不合法：{}", re.error()));
  // The same expression over a whole LF-only buffer: "^"/"$" at line ends, never across a line break.
  RE2::Options buf_opts = opts;
  buf_opts.set_never_nl(true);
  RE2 buf_re("(?m:" + pattern + ")", buf_opts);
  const bool whole_buffer = whole_buffer_search_ok(pattern) && buf_re.ok();

  std::unique_ptr<RE2> filter;
  if (auto g = input_nonblank(input, "glob")) {
    filter = std::make_unique<RE2>(glob_to_regex(slashes(*g)), quiet_options());
    if (!filter->ok()) return tool_error_output(fmt::format("glob 不合法：{}", filter->error()));
  }
  uint64_t max_results = input_uint(input, "max_results").value_or(kGrepDefaultResults);
  max_results = std::clamp<uint64_t>(max_results, 1, kGrepMaxResults);
  struct stat st {};
  if (::stat(base->c_str(), &st) != 0) return tool_error_output(fmt::format("路径不存在：{}", path_text(*base)));

  std::vector<std::string> hits;
  size_t searched = 0, too_big = 0;
  bool cut_off = false;
  for (const auto& e : walk_workspace(ctx.workdir, *base)) {
    if (filter && !RE2::FullMatch(e.rel, *filter) && !RE2::FullMatch(name_of(e.rel), *filter)) continue;
    struct stat fst {};
    if (::stat(e.full.c_str(), &fst) == 0) {
      // Named pipes, sockets and devices have no contents to search; opening one could block.
      if (!S_ISREG(fst.st_mode)) continue;
      if (static_cast<uint64_t>(fst.st_size) > kGrepMaxFileBytes) {
        ++too_big;
        continue;
      }
    }
    auto bytes = read_file(e.full);
    if (!bytes || looks_binary(*bytes)) continue;
    ++searched;
    std::string decoded;
    std::string_view text;
    if (bytes->size() >= 3 && std::string_view(*bytes).substr(0, 3) == "\xEF\xBB\xBF") {
      decoded = decode_utf8_lossy(std::string_view(*bytes).substr(3));
      text = decoded;
    } else if (is_valid_utf8(*bytes)) {
      text = *bytes;
    } else {
      decoded = decode_ansi_text(*bytes);
      text = decoded;
    }
    if (text.empty()) continue;
    if (whole_buffer && text.find('\r') == std::string_view::npos) {
      // Search the whole buffer; each match names one line, and the search resumes on the next line.
      size_t pos = 0, line_no = 1, counted_to = 0;
      re2::StringPiece m;
      while (pos <= text.size() &&
             buf_re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
        const size_t at = static_cast<size_t>(m.data() - text.data());
        const size_t line_start = at == 0 ? 0 : (text.rfind('\n', at - 1) == std::string_view::npos ? 0 : text.rfind('\n', at - 1) + 1);
        size_t line_end = text.find('\n', at);
        if (line_end == std::string_view::npos) line_end = text.size();
        line_no += static_cast<size_t>(std::count(text.begin() + static_cast<ptrdiff_t>(counted_to),
                                                  text.begin() + static_cast<ptrdiff_t>(line_start), '\n'));
        counted_to = line_start;
        // A match of the empty string at the very end after a final line break is not a line.
        if (line_start == text.size() && !text.empty()) break;
        hits.push_back(hit_line(e.rel, line_no, text.substr(line_start, line_end - line_start)));
        if (hits.size() >= max_results) {
          cut_off = true;
          break;
        }
        pos = line_end + 1;
      }
    } else {
      size_t number = 0;
      for (auto line : split_lines(text)) {
        ++number;
        if (!RE2::PartialMatch(line, re)) continue;
        hits.push_back(hit_line(e.rel, number, line));
        if (hits.size() >= max_results) {
          cut_off = true;
          break;
        }
      }
    }
    if (cut_off) break;
  }
  if (hits.empty()) {
    std::string out = fmt::format("没有匹配（在 {} 个文本文件里搜了 {}）", searched, pattern);
    if (too_big > 0) out += fmt::format("。跳过了 {} 个超过 2MB 的文件", too_big);
    return tool_text_output(std::move(out));
  }
  std::string out;
  if (cut_off) out = fmt::format("（结果过多，只显示前 {} 条，可用 glob 参数缩小范围）\n", max_results);
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i) out += '\n';
    out += hits[i];
  }
  out += fmt::format("\n\n共 {} 条（扫了 {} 个文本文件）", hits.size(), searched);
  return tool_text_output(std::move(out));
}

}  // namespace velmo
