// The read tool: a window of numbered lines of a text file, or a picture attached.
#include "tools/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/fs.h"
#include "core/text.h"
#include "tools/file_foundations.h"
#include "tools/image_attach.h"
#include "core/text_decode.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// The file being read, opened beneath its root.
struct File {
  UniqueFd owned;
  int fd = -1;
  explicit File(UniqueFd f) : owned(std::move(f)), fd(owned.get()) {}
  // Reads up to n bytes; -1 on error (errno set).
  ssize_t read_some(char* buf, size_t n) {
    for (;;) {
      const ssize_t r = ::read(fd, buf, n);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
};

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

// A picture attached; `not_an_image` when the bytes are no picture after all (the file is then
// read as text, from its start).
ToolOutcome read_image(File& f, const std::string& shown, uint64_t size, bool* not_an_image) {
  *not_an_image = false;
  if (size > kImageAttachLimit) {
    // Only a real picture gets the size message; anything else is read as text below.
    char head[16] = {};
    const ssize_t n = ::pread(f.fd, head, sizeof head, 0);
    if (n < 0 || !sniff_image_type(std::string_view(head, static_cast<size_t>(n)))) {
      *not_an_image = true;
      return {};
    }
    // The run of spaces inside this text is part of the text the model sees; keep it.
    return tool_error_output(fmt::format(
        "{} 有 {:.1f} MB，超过单张 {} MB 上限，没塞进上下文。                 需要看的话先缩小（截图时指定更小的区域），或让用户直接看。",
        shown, static_cast<double>(size) / 1048576.0, kImageAttachLimit / 1048576));
  }
  auto bytes = read_rest(f.fd);
  if (!bytes) return tool_error_output(fmt::format("读不了 {}：{}", shown, bytes.error()));
  auto type = sniff_image_type(*bytes);
  if (!type) {
    *not_an_image = true;
    if (::lseek(f.fd, 0, SEEK_SET) < 0) return tool_error_output(fmt::format("读不了 {}：{}", shown, os_error_text(errno)));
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
  auto resolved = readable_target(ctx.workdir, *input_text(input, "path"));
  if (!resolved) return tool_refusal(resolved.error(), true);
  const fs::path& path = resolved->path;
  const std::string shown = path_text(path);

  // Non-blocking, so that a named pipe without a writer cannot hold the turn; regular files ignore it.
  auto opened = open_guarded(*resolved, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (opened.error().escaped) return tool_refusal(opened.error().text, true);
    return tool_error_output(fmt::format("读不了 {}：{}", shown, opened.error().text));
  }
  File f(std::move(*opened));
  struct stat st {};
  const bool have_stat = ::fstat(f.fd, &st) == 0;
  // A pipe, socket or device has no end to count lines to (a folder fails below with its reason).
  if (have_stat && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return tool_error_output("这不是普通文件，不能读。");
  if (image_mime_for_path(path) && have_stat && S_ISREG(st.st_mode)) {
    bool not_an_image = false;
    auto o = read_image(f, shown, static_cast<uint64_t>(st.st_size), &not_an_image);
    if (!not_an_image) return o;
  }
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

}  // namespace velmo
