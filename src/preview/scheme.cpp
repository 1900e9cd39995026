/*
 * Answers a preview request by turning its URI into a path, opening the file through
 * open_preview_file and building status, headers and body from that one open file.
 * serve_preview_request settles refusals, empty files and oversized media first, then lets
 * choose_range pick the bytes and reads the first chunk before committing to a success status.
 * Longer bodies continue in a PreviewBodyStream, which shares ownership of the file, so the
 * descriptor stays open until the transport drops the stream. The transport sends the body first
 * and then calls next() until it returns an empty string.
 */
#include "preview/scheme.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fmt/format.h>
#include <optional>

#include "core/percent.h"
#include "core/text.h"
#include "preview/paths.h"

namespace velmo {

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kShrankText = "文件在读的时候被改了，再点一次重新加载。";

struct TypeRow {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array kTypes = {
    TypeRow{"txt", "text/plain; charset=utf-8"},   TypeRow{"md", "text/plain; charset=utf-8"},
    TypeRow{"markdown", "text/plain; charset=utf-8"}, TypeRow{"html", "text/html; charset=utf-8"},
    TypeRow{"htm", "text/html; charset=utf-8"},    TypeRow{"css", "text/css; charset=utf-8"},
    TypeRow{"js", "text/javascript; charset=utf-8"}, TypeRow{"mjs", "text/javascript; charset=utf-8"},
    TypeRow{"json", "application/json; charset=utf-8"}, TypeRow{"xml", "application/xml; charset=utf-8"},
    TypeRow{"svg", "image/svg+xml"},  TypeRow{"png", "image/png"},    TypeRow{"jpg", "image/jpeg"},
    TypeRow{"jpeg", "image/jpeg"},    TypeRow{"gif", "image/gif"},    TypeRow{"webp", "image/webp"},
    TypeRow{"bmp", "image/bmp"},      TypeRow{"ico", "image/x-icon"}, TypeRow{"avif", "image/avif"},
    TypeRow{"mp4", "video/mp4"},      TypeRow{"m4v", "video/mp4"},    TypeRow{"webm", "video/webm"},
    TypeRow{"mov", "video/quicktime"}, TypeRow{"ogv", "video/ogg"},   TypeRow{"mp3", "audio/mpeg"},
    TypeRow{"wav", "audio/wav"},      TypeRow{"ogg", "audio/ogg"},    TypeRow{"oga", "audio/ogg"},
    TypeRow{"m4a", "audio/mp4"},      TypeRow{"aac", "audio/mp4"},    TypeRow{"flac", "audio/flac"},
    TypeRow{"ttf", "font/ttf"},       TypeRow{"woff", "font/woff"},   TypeRow{"woff2", "font/woff2"},
    TypeRow{"pdf", "application/pdf"},
};

// Workspace files run in an opaque origin and are never sniffed. PDF files are the one exception to
// the sandbox: the web view's own PDF viewer draws nothing inside one.
void add_guard_headers(PreviewHeaders& headers, bool sandbox = true) {
  if (sandbox) headers.emplace_back("Content-Security-Policy", "sandbox allow-scripts");
  headers.emplace_back("X-Content-Type-Options", "nosniff");
}

// The URI's path, percent-decoded byte by byte, as UTF-8 (lossy), without one leading "/".
std::string request_path_text(std::string_view uri) {
  std::string_view p = uri;
  if (auto scheme = p.find("://"); scheme != std::string_view::npos) {
    p = p.substr(scheme + 3);
    const auto slash = p.find('/');
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
  }
  p = p.substr(0, p.find_first_of("?#"));
  std::string text = decode_utf8_lossy(percent_decode(p));
  if (!text.empty() && text.front() == '/') text.erase(0, 1);
  return text;
}

// Equal length plus a case-insensitive prefix match amounts to a case-insensitive comparison of
// the whole name. The first match wins, and the pointer is valid only while the header list is
// unchanged.
const std::string* first_header(const PreviewHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && starts_with_ascii_ci(n, name)) return &v;
  return nullptr;
}

// An unsigned decimal with an optional single leading "+"; nothing for anything else.
std::optional<uint64_t> range_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // from_chars takes no sign for an unsigned value and reports overflow, so "-5", "++5" and a
  // number beyond 64 bits all give nothing. The end check rejects trailing characters such as
  // "5x".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Both ends are inclusive, and they carry meaning only when the kind is part.
struct RangeChoice {
  enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
  uint64_t first = 0;
  uint64_t last = 0;
};

// Malformed headers, other units and lists of ranges fall back to the whole file instead of an
// error. The size must not be 0, since size - 1 would wrap around; the caller answers empty files
// beforehand. For 1000 bytes, "bytes=200-" gives 200 to 999, "bytes=5-2000" is clamped to 5 to
// 999, and "bytes=1000-" is unsatisfiable.
RangeChoice choose_range(const std::string* header, uint64_t size) {
  RangeChoice whole;
  if (!header) return whole;
  const std::string_view value = *header;
  for (unsigned char c : value)
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return whole;
  if (value.size() < 6 || !value.starts_with("bytes=")) return whole;
  const std::string_view rest = trim_ws(value.substr(6));
  if (rest.find(',') != std::string_view::npos) return whole;
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = trim_ws(rest.substr(0, dash));
  const std::string_view last_text = trim_ws(rest.substr(dash + 1));
  std::optional<uint64_t> first, last;
  if (!first_text.empty() && !(first = range_number(first_text))) return whole;
  if (!last_text.empty() && !(last = range_number(last_text))) return whole;
  if (first) {
    if (*first >= size) return {RangeChoice::Kind::unsatisfiable};
    const uint64_t end = last ? std::min(*last, size - 1) : size - 1;
    // A reversed range such as "bytes=500-200" counts as malformed, not as unsatisfiable.
    if (end < *first) return whole;
    return {RangeChoice::Kind::part, *first, end};
  }
  // With no first number, the last one is a suffix length: for 1000 bytes, "bytes=-300" gives 700
  // to 999 and "bytes=-5000" gives the whole 0 to 999, still as a part.
  if (!last) return whole;
  if (*last == 0) return {RangeChoice::Kind::unsatisfiable};
  return {RangeChoice::Kind::part, *last <= size ? size - *last : 0, size - 1};
}

}  // namespace

std::expected<std::string, std::string> PreviewBodyStream::next() {
  if (remaining_ == 0) return std::string();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, kPreviewChunk));
  auto chunk = file_->read_at(offset_, want);
  if (!chunk) return chunk;
  // Content-Length has already promised the full range, so a short read must end in an error and
  // not pass for a normal chunk. The position moves only after a full chunk.
  if (chunk->size() < want) return std::unexpected(std::string(kShrankText));
  offset_ += want;
  remaining_ -= want;
  return chunk;
}

std::string PreviewResponse::header(std::string_view name) const {
  const std::string* v = first_header(headers, name);
  return v ? *v : std::string();
}

PreviewResponse text_response(int status, std::string_view text) {
  PreviewResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", kPlainText);
  add_guard_headers(r.headers);
  r.body = std::string(text);
  return r;
}

std::string preview_content_type(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A name without a dot, or whose only dot comes first, such as ".png", has no extension here.
  // Otherwise the text after the last dot decides, so "a.tar.PNG" is a PNG image.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view ext = file_name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return "application/octet-stream";
  const std::string lower = to_lower_ascii(ext);
  for (const auto& row : kTypes)
    if (row.ext == lower) return std::string(row.type);
  return "application/octet-stream";
}

PreviewResponse serve_preview_request(std::string_view, std::string_view uri, const PreviewHeaders& headers) {
  auto file = open_preview_file(request_path_text(uri));
  if (!file) return text_response(403, file.error());
  const uint64_t size = (*file)->size();
  // The name comes from the opened file's real path, so a link called "a.txt" that leads to
  // "b.html" is served as HTML.
  const std::string type = preview_content_type((*file)->path().filename().native());

  if (size == 0) {
    PreviewResponse r;
    r.headers = {{"Content-Type", type}, {"Cache-Control", "no-store"}, {"Content-Length", "0"}};
    add_guard_headers(r.headers, type != "application/pdf");
    return r;
  }
  // The limit looks at the whole file, even when the request asks for a small range. A file of
  // exactly the limit is still served.
  if ((type.starts_with("video/") || type.starts_with("audio/")) && size > kPreviewMediaLimit) {
    return text_response(403, fmt::format("这个文件 {:.1f} MB，太大了，在预览里放不下。\n"
                                          "点上面「用别的程序打开」，系统会用装好的播放器打开它。",
                                          static_cast<double>(size) / 1048576.0));
  }
  const RangeChoice range = choose_range(first_header(headers, "Range"), size);
  if (range.kind == RangeChoice::Kind::unsatisfiable) {
    PreviewResponse r = text_response(416, "要的范围超出这个文件的大小了。");
    // Inserted second so that Content-Type stays first, the order PreviewResponse declares.
    r.headers.insert(r.headers.begin() + 1, {"Content-Range", fmt::format("bytes */{}", size)});
    return r;
  }
  const uint64_t first = range.kind == RangeChoice::Kind::part ? range.first : 0;
  const uint64_t last = range.kind == RangeChoice::Kind::part ? range.last : size - 1;
  const uint64_t length = last - first + 1;

  // The head goes out only once the first chunk is in hand, so an unreadable or already shorter
  // file still gets its own answer.
  const size_t head_bytes = static_cast<size_t>(std::min<uint64_t>(length, kPreviewChunk));
  // For a length of 3,000,000 the head takes 1,048,576 bytes and the stream starts with 1,951,424
  // left, which next() delivers as 1,048,576 and then 902,848.
  auto head = (*file)->read_at(first, head_bytes);
  if (!head) return text_response(403, head.error());
  if (head->size() < head_bytes) return text_response(403, kShrankText);

  PreviewResponse r;
  r.status = range.kind == RangeChoice::Kind::part ? 206 : 200;
  r.headers = {{"Content-Type", type},
               {"Cache-Control", "no-store"},
               {"Accept-Ranges", "bytes"},
               {"Content-Length", std::to_string(length)}};
  if (r.status == 206) r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
  add_guard_headers(r.headers, type != "application/pdf");
  r.body = std::move(*head);
  // A body that fits in one chunk leaves rest null, which tells the transport that body is
  // complete.
  if (length > head_bytes)
    r.rest = std::make_shared<PreviewBodyStream>(*file, first + head_bytes, length - head_bytes);
  return r;
}

}  // namespace velmo
