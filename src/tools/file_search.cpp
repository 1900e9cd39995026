// The search tools: glob over file names and grep over file contents, on the ordered parallel walk.
#include "tools/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/fs.h"
#include "core/path_guard.h"
#include "core/text.h"
#include "tools/file_foundations.h"
#include "core/text_decode.h"
#include "tools/walk.h"

namespace velmo {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- glob / grep

namespace {

// The base folder of a search: the working folder, or the path argument resolved for reading.
std::expected<fs::path, ToolOutcome> search_base(const ToolContext& ctx, const Json& input) {
  if (!input_nonblank(input, "path")) return ctx.workdir;
  auto r = readable_roots(ctx.workdir, *input_text(input, "path"));
  if (!r) return std::unexpected(tool_refusal(r.error(), false));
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
