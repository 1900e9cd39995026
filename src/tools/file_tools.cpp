#include "tools/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/base64.h"
#include "core/fs.h"
#include "core/path_guard.h"
#include "core/text.h"
#include "tools/file_foundations.h"
#include "tools/image_attach.h"
#include "core/text_decode.h"
#include "tools/walk.h"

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

// The numbered lines of a read window, keeping at most kReadWindowKeepBytes of its start and of its
// end.
class WindowText {
 public:
  void add(std::string line) {
    if (tail_.empty() && head_.size() + line.size() <= kReadWindowKeepBytes) {
      head_ += line;
      return;
    }
    tail_bytes_ += line.size();
    tail_.push_back(std::move(line));
    while (tail_bytes_ > kReadWindowKeepBytes && tail_.size() > 1) {
      tail_bytes_ -= tail_.front().size();
      tail_.pop_front();
      ++left_out_;
    }
  }
  std::string take() {
    std::string out = std::move(head_);
    if (left_out_ > 0)
      fmt::format_to(std::back_inserter(out), "…（中间 {} 行太长没有留下；要看的话用 offset/limit 分段读）\n", left_out_);
    for (auto& l : tail_) out += l;
    return out;
  }
  bool left_out_any() const { return left_out_ > 0; }

 private:
  std::string head_;
  std::deque<std::string> tail_;
  size_t tail_bytes_ = 0;
  uint64_t left_out_ = 0;
};

// The start of a line cut at kReadLineKeepBytes, without the broken character at the cut.
std::string_view whole_characters(std::string_view raw, TextMode mode) {
  if (raw.empty()) return raw;
  if (mode == TextMode::kLegacy) {
    if (!decode_code_page(raw, kLegacyCodePage) && decode_code_page(raw.substr(0, raw.size() - 1), kLegacyCodePage))
      return raw.substr(0, raw.size() - 1);
    return raw;
  }
  const size_t last = floor_char_boundary(raw, raw.size() - 1);
  return is_valid_utf8(raw.substr(last)) ? raw : raw.substr(0, last);
}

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
  // A pipe, socket or device has no end to count lines to (a folder fails below with its reason).
  struct stat opened {};
  if (::fstat(f.fd, &opened) == 0 && !S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode))
    return tool_error_output("这不是普通文件，不能读。");
  auto buf = std::make_unique<char[]>(kChunk);

  const auto offset = input_uint(input, "offset");
  const uint64_t start = offset ? (*offset > 0 ? *offset - 1 : 0) : 0;
  const auto limit = input_uint(input, "limit");
  const uint64_t window = limit ? (*limit == 0 ? 1 : std::min<uint64_t>(*limit, kReadMaxLines)) : kReadDefaultLines;

  // Pass 1: binary test, byte-order mark, whole-file UTF-8 validity and the line count; and where
  // the window begins and where its lines end (offsets after a byte-order mark), so that pass 2
  // starts at the window and skips what it does not keep of a long line.
  uint64_t window_begin = 0;
  std::vector<uint64_t> line_ends;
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
    const uint64_t base = total;
    total += chunk.size();
    for (size_t at = chunk.find('\n'); at != std::string_view::npos; at = chunk.find('\n', at + 1)) {
      if (newlines + 1 == start) window_begin = base + at + 1;
      if (newlines >= start && newlines - start < window) line_ends.push_back(base + at);
      ++newlines;
    }
    if (!chunk.empty()) last = chunk.back();
    if (!bom) utf8.feed(chunk);
  }
  const uint64_t n_lines = total == 0 ? 0 : newlines + (last != '\n' ? 1 : 0);
  if (n_lines == 0) return tool_text_output(fmt::format("{} 是空文件。", shown));
  const TextMode mode = bom ? TextMode::kUtf8Lossy : utf8.finish() ? TextMode::kUtf8 : TextMode::kLegacy;

  if (start >= n_lines)
    return tool_error_output(fmt::format("offset {} 超出文件范围（{} 共 {} 行）", *offset, shown, n_lines));
  const uint64_t end = std::min(n_lines, start + window);

  // Pass 2: decode only the window, keeping what can be shown of it.
  const uint64_t header = bom ? 3 : 0;
  if (::lseek(f.fd, static_cast<off_t>(header + window_begin), SEEK_SET) < 0)
    return tool_error_output(fmt::format("读不了 {}：{}", shown, os_error_text(errno)));
  uint64_t next_at = window_begin;  // the offset of the next byte read
  WindowText shown_lines;
  std::string pending;        // the kept start of the current line
  uint64_t pending_size = 0;  // the current line's whole size
  char line_last = 0;         // its last byte so far
  uint64_t line = start;
  const auto take = [&](std::string_view piece) {
    if (piece.empty()) return;
    pending_size += piece.size();
    line_last = piece.back();
    if (pending.size() < kReadLineKeepBytes) pending.append(piece.substr(0, kReadLineKeepBytes - pending.size()));
  };
  // `ended`: the line was closed by "\n", so a "\r" before it belongs to the line break.
  const auto emit = [&](bool ended) {
    if (line >= start && line < end) {
      const bool crlf = ended && line_last == '\r';
      std::string_view raw = pending;
      std::string text;
      if (pending_size > pending.size()) {
        const std::string_view kept = whole_characters(raw, mode);
        text = fmt::format("{:>6}\t{}…（这一行有 {} 字节，太长，只显示了开头 {} 字节）\n", line + 1, decode_line(kept, mode),
                           pending_size - (crlf ? 1 : 0), kept.size());
      } else {
        if (crlf) raw.remove_suffix(1);
        text = fmt::format("{:>6}\t{}\n", line + 1, decode_line(raw, mode));
      }
      shown_lines.add(std::move(text));
    }
    pending.clear();
    pending_size = 0;
    line_last = 0;
    ++line;
  };
  // A line already cut: go on at its last byte (read for the line break), counting what lies between.
  const auto skip_to_line_end = [&] {
    if (pending_size <= pending.size()) return;
    const uint64_t index = line - start;
    const uint64_t line_end = index < line_ends.size() ? line_ends[index] : total;
    const uint64_t line_begin = index == 0 ? window_begin : line_ends[index - 1] + 1;
    if (line_end == 0 || line_end - 1 <= next_at || line_end - 1 < line_begin) return;
    if (::lseek(f.fd, static_cast<off_t>(header + line_end - 1), SEEK_SET) < 0) return;
    pending_size = line_end - 1 - line_begin;
    next_at = line_end - 1;
  };
  while (line < end) {
    const ssize_t n = f.read_some(buf.get(), kChunk);
    if (n < 0) return tool_error_output(fmt::format("读不了 {}：{}", shown, os_error_text(errno)));
    if (n == 0) break;
    next_at += static_cast<uint64_t>(n);
    const std::string_view chunk(buf.get(), static_cast<size_t>(n));
    size_t pos = 0;
    while (pos < chunk.size() && line < end) {
      const size_t nl = chunk.find('\n', pos);
      if (nl == std::string_view::npos) {
        take(chunk.substr(pos));
        skip_to_line_end();
        break;
      }
      take(chunk.substr(pos, nl - pos));
      emit(true);
      pos = nl + 1;
    }
  }
  if (line < end) emit(false);  // a last line without "\n"
  const bool middle_left_out = shown_lines.left_out_any();
  std::string out = shown_lines.take();
  if (end < n_lines)
    fmt::format_to(std::back_inserter(out), "\n…（文件共 {} 行，本次显示 {}-{}；要接着读请把 offset 设为 {}）\n", n_lines,
                   start + 1, end, end + 1);
  ToolOutcome o = tool_text_output(std::move(out));
  o.middle_left_out = middle_left_out;
  return o;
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
  // The whole file is held several times over while it is changed; a huge one is left to the shell.
  if (const uintmax_t size = fs::file_size(path, ec); !ec && size > kEditMaxFileBytes)
    return tool_error_output(fmt::format("文件太大（{} 字节），不能用 edit 改；请改用 bash 处理", size));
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

namespace {

// Threads of a search: all cores unless the caller chose.
WalkOptions with_threads(WalkOptions walk) {
  if (walk.threads == 0) walk.threads = walk_cores();
  return walk;
}

class GlobSearch final : public WalkVisitor {
 public:
  GlobSearch(const std::string& translated, bool by_name, unsigned threads) : by_name_(by_name) {
    // One compiled copy per thread: threads sharing one expression contend on its cache lock.
    for (unsigned i = 0; i < threads; ++i) re_.push_back(std::make_unique<RE2>(translated, quiet_options()));
  }
  const RE2& re() const { return *re_[0]; }

  void inspect(const WalkFile& f, WalkResult& out, unsigned worker) override {
    const RE2& re = *re_[worker];
    out.status = RE2::FullMatch(f.rel, re) || (by_name_ && RE2::FullMatch(name_of(f.rel), re));
  }
  bool take(const WalkTaken& f, WalkResult& r) override {
    ++scanned;
    if (r.status != 0 && ++matched <= kGlobMaxListed) {
      listed += f.file().rel;
      listed += '\n';
    }
    return true;
  }

  size_t scanned = 0, matched = 0;
  std::string listed;

 private:
  bool by_name_;
  std::vector<std::unique_ptr<RE2>> re_;
};

}  // namespace

ToolOutcome tool_glob(const ToolContext& ctx, const Json& input) { return glob_with_walk(ctx, input, WalkOptions{0}); }

ToolOutcome glob_with_walk(const ToolContext& ctx, const Json& input, const WalkOptions& walk_options) {
  auto pattern = input_nonblank(input, "pattern");
  if (!pattern) return tool_error_output("缺少参数 pattern");
  auto base = search_base(ctx, input);
  if (!base) return base.error();
  const WalkOptions walk = with_threads(walk_options);
  GlobSearch search(glob_to_regex(slashes(*pattern)), pattern->find('/') == std::string::npos, walk.threads);
  if (!search.re().ok()) return tool_error_output(fmt::format("模式不合法：{}", search.re().error()));
  struct stat st {};
  if (::stat(base->c_str(), &st) != 0) return tool_error_output(fmt::format("路径不存在：{}", path_text(*base)));

  walk_files(ctx.workdir, *base, walk, search);
  if (search.matched == 0)
    return tool_text_output(
        fmt::format("没有匹配 {} 的文件（在 {} 下扫了 {} 个文件）。", *pattern, path_text(*base), search.scanned));
  std::string out = fmt::format("匹配到 {} 个文件", search.matched);
  if (search.matched > kGlobMaxListed) out += fmt::format("（只列前 {} 个）", kGlobMaxListed);
  out += "：\n";
  out += search.listed;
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

void add_hit(std::string& out, std::string_view rel, size_t number, std::string_view line) {
  fmt::format_to(std::back_inserter(out), "{}:{}:{}\n", rel, number, cut_chars(trim_ws_end(line), kGrepLineChars));
}

// A pattern of printable ASCII with no character special to the expression syntax, searched case-
// sensitively, matches exactly the lines that contain it. Decoding never turns other bytes into ASCII
// nor joins ASCII bytes that the file keeps apart, so a file whose bytes lack it has no hit in any
// encoding, and can be passed over before it is checked and decoded.
class PlainLiteral {
 public:
  static std::optional<PlainLiteral> of(std::string_view pattern, bool ignore_case) {
    if (ignore_case || pattern.empty()) return std::nullopt;
    for (const char c : pattern)
      if (c < 0x20 || c > 0x7E || std::strchr("\\.+*?()|[]{}^$", c) != nullptr) return std::nullopt;
    return PlainLiteral(pattern);
  }
  // Looks for the literal's rarest byte with memchr and compares around each one found.
  bool in(std::string_view hay) const {
    const char rare = text_[rare_at_];
    for (size_t from = rare_at_; from < hay.size();) {
      const void* found = std::memchr(hay.data() + from, rare, hay.size() - from);
      if (found == nullptr) return false;
      const size_t at = static_cast<size_t>(static_cast<const char*>(found) - hay.data());
      const size_t start = at - rare_at_;
      if (start + text_.size() <= hay.size() && std::memcmp(hay.data() + start, text_.data(), text_.size()) == 0)
        return true;
      from = at + 1;
    }
    return false;
  }

 private:
  explicit PlainLiteral(std::string_view text) : text_(text) {
    // Bytes from the most to the less common in source files; any other counts as rarer still.
    static constexpr std::string_view kCommon = " etaoinsrlcdhupmfgbyw_.,;()=\"'/-:vkx0123456789ETAOINSRLCDHUPMFGBYW";
    auto rank = [](char c) { return std::min(kCommon.find(c), kCommon.size()); };
    for (size_t i = 1; i < text_.size(); ++i)
      if (rank(text_[i]) > rank(text_[rare_at_])) rare_at_ = i;
  }
  std::string text_;
  size_t rare_at_ = 0;
};

// What grep found in one file.
enum GrepStatus : uint32_t { kPassedOver = 0, kTooBig = 1, kSearched = 2 };

class GrepSearch final : public WalkVisitor {
 public:
  GrepSearch(const std::string& pattern, bool ignore_case, const std::optional<std::string>& glob,
             uint64_t max_results, unsigned threads)
      : max_results_(max_results) {
    RE2::Options opts = quiet_options();
    opts.set_case_sensitive(!ignore_case);
    // The same expression over a whole LF-only buffer: "^"/"$" at line ends, never across a line break.
    RE2::Options buf_opts = opts;
    buf_opts.set_never_nl(true);
    for (unsigned i = 0; i < threads; ++i) {
      // One compiled copy per thread: threads sharing one expression contend on its cache lock.
      auto w = std::make_unique<Worker>();
      w->re = std::make_unique<RE2>(pattern, opts);
      w->buf_re = std::make_unique<RE2>("(?m:" + pattern + ")", buf_opts);
      if (glob) w->filter = std::make_unique<RE2>(glob_to_regex(slashes(*glob)), quiet_options());
      workers_.push_back(std::move(w));
    }
    whole_buffer_ = whole_buffer_search_ok(pattern) && workers_[0]->buf_re->ok();
    literal_ = PlainLiteral::of(pattern, ignore_case);
  }
  const RE2& re() const { return *workers_[0]->re; }
  const RE2* filter() const { return workers_[0]->filter.get(); }

  void inspect(const WalkFile& f, WalkResult& out, unsigned worker) override {
    Worker& k = *workers_[worker];
    if (k.filter && !RE2::FullMatch(f.rel, *k.filter) && !RE2::FullMatch(name_of(f.rel), *k.filter)) return;
    // Named pipes, sockets and devices have no contents to search; opening one could block.
    if (f.type != DT_REG) return;
    const std::optional<std::string_view> bytes = read_whole(f, k, out);
    if (!bytes || looks_binary(*bytes)) return;
    out.status = kSearched;
    if (literal_ && !literal_->in(*bytes)) return;
    std::string_view text;
    if (bytes->size() >= 3 && bytes->substr(0, 3) == "\xEF\xBB\xBF") {
      k.decoded = decode_utf8_lossy(bytes->substr(3));
      text = k.decoded;
    } else if (is_valid_utf8(*bytes)) {
      text = *bytes;
    } else {
      k.decoded = decode_ansi_text(*bytes);
      text = k.decoded;
    }
    if (!text.empty()) search_text(text, f.rel, k, out);
  }

  bool take(const WalkTaken&, WalkResult& r) override {
    if (r.status == kTooBig) ++too_big;
    if (r.status != kSearched) return true;
    ++searched;
    if (r.count == 0) return true;
    const uint64_t room = max_results_ - hits;
    if (r.count < room) {
      hits += r.count;
      shown += r.text;
      return true;
    }
    // This file reaches the limit: keep its first lines up to it and stop.
    size_t end = 0;
    for (uint64_t i = 0; i < room; ++i) end = r.text.find('\n', end) + 1;
    shown.append(r.text, 0, end);
    hits = max_results_;
    cut_off = true;
    return false;
  }

  uint64_t hits = 0;
  size_t searched = 0, too_big = 0;
  bool cut_off = false;
  std::string shown;  // the hits, each followed by a line feed

 private:
  struct Worker {
    std::unique_ptr<RE2> re, buf_re, filter;
    std::unique_ptr<char[]> buf;
    size_t cap = 0;
    std::string decoded;
  };

  // The whole file, or nothing when it cannot be read or is over the size limit (then marked so).
  // The size is learnt by reading: one call fewer per file than asking for it first.
  static std::optional<std::string_view> read_whole(const WalkFile& f, Worker& k, WalkResult& out) {
    const int fd = ::openat(f.at_fd, f.at, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      struct stat st {};
      if (::stat(f.full, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kGrepMaxFileBytes)
        out.status = kTooBig;
      return std::nullopt;
    }
    size_t got = 0;
    for (;;) {
      if (got == k.cap) {
        const size_t cap = std::min<size_t>(std::max<size_t>(k.cap * 2, 256 << 10), kGrepMaxFileBytes + 1);
        auto bigger = std::make_unique<char[]>(cap);
        if (got > 0) std::memcpy(bigger.get(), k.buf.get(), got);
        k.buf = std::move(bigger);
        k.cap = cap;
      }
      const ssize_t r = ::read(fd, k.buf.get() + got, k.cap - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
      if (got > kGrepMaxFileBytes) {
        out.status = kTooBig;
        ::close(fd);
        return std::nullopt;
      }
    }
    ::close(fd);
    return std::string_view(k.buf.get(), got);
  }

  void search_text(std::string_view text, std::string_view rel, Worker& k, WalkResult& out) const {
    if (whole_buffer_ && text.find('\r') == std::string_view::npos) {
      // Search the whole buffer; each match names one line, and the search resumes on the next line.
      size_t pos = 0, line_no = 1, counted_to = 0;
      re2::StringPiece m;
      while (pos <= text.size() && k.buf_re->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
        const size_t at = static_cast<size_t>(m.data() - text.data());
        const size_t nl_before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
        const size_t line_start = nl_before == std::string_view::npos ? 0 : nl_before + 1;
        size_t line_end = text.find('\n', at);
        if (line_end == std::string_view::npos) line_end = text.size();
        line_no += static_cast<size_t>(std::count(text.begin() + static_cast<ptrdiff_t>(counted_to),
                                                  text.begin() + static_cast<ptrdiff_t>(line_start), '\n'));
        counted_to = line_start;
        // A match of the empty string at the very end after a final line break is not a line.
        if (line_start == text.size()) break;
        add_hit(out.text, rel, line_no, text.substr(line_start, line_end - line_start));
        if (++out.count >= max_results_) return;
        pos = line_end + 1;
      }
      return;
    }
    size_t number = 0;
    for (auto line : split_lines(text)) {
      ++number;
      if (!RE2::PartialMatch(line, *k.re)) continue;
      add_hit(out.text, rel, number, line);
      if (++out.count >= max_results_) return;
    }
  }

  uint64_t max_results_;
  bool whole_buffer_ = false;
  std::optional<PlainLiteral> literal_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// Files that one grep task reads before the thread looks for other work.
constexpr size_t kGrepFilesPerTask = 8;

}  // namespace

ToolOutcome tool_grep(const ToolContext& ctx, const Json& input) { return grep_with_walk(ctx, input, WalkOptions{0}); }

ToolOutcome grep_with_walk(const ToolContext& ctx, const Json& input, const WalkOptions& walk_options) {
  if (!input_nonblank(input, "pattern")) return tool_error_output("缺少参数 pattern");
  const std::string pattern = *input_text(input, "pattern");
  auto base = search_base(ctx, input);
  if (!base) return base.error();
  WalkOptions walk = with_threads(walk_options);
  walk.files_per_task = kGrepFilesPerTask;
  uint64_t max_results = input_uint(input, "max_results").value_or(kGrepDefaultResults);
  max_results = std::clamp<uint64_t>(max_results, 1, kGrepMaxResults);
  GrepSearch search(pattern, input_true(input, "ignore_case"), input_nonblank(input, "glob"), max_results,
                    walk.threads);
  if (!search.re().ok()) return tool_error_output(fmt::format("正则不合法：{}", search.re().error()));
  if (search.filter() && !search.filter()->ok())
    return tool_error_output(fmt::format("glob 不合法：{}", search.filter()->error()));
  struct stat st {};
  if (::stat(base->c_str(), &st) != 0) return tool_error_output(fmt::format("路径不存在：{}", path_text(*base)));

  walk_files(ctx.workdir, *base, walk, search);
  if (search.hits == 0) {
    std::string out = fmt::format("没有匹配（在 {} 个文本文件里搜了 {}）", search.searched, pattern);
    if (search.too_big > 0) out += fmt::format("。跳过了 {} 个超过 2MB 的文件", search.too_big);
    return tool_text_output(std::move(out));
  }
  std::string out;
  if (search.cut_off) out = fmt::format("（结果过多，只显示前 {} 条，可用 glob 参数缩小范围）\n", max_results);
  search.shown.pop_back();
  out += search.shown;
  out += fmt::format("\n\n共 {} 条（扫了 {} 个文本文件）", search.hits, search.searched);
  return tool_text_output(std::move(out));
}

}  // namespace velmo
