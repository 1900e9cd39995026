/*
 * Holds a record of sixteen magic bytes and a null-padded version text in the executable, and
 * finds or rewrites such a record in the bytes of other files. The running program's version and
 * the search pattern both come from its own record, read from memory at run time. Lookup and
 * stamping share one search and one check of the version text.
 */
#include "core/version_marker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/fs.h"
#include "velmo/build_info.h"

namespace velmo {

namespace {

constexpr std::size_t kMagicSize = 16;

struct VersionMarker {
  unsigned char magic[kMagicSize];
  char text[kVersionMarkerTextSize];
};

// The array starts zeroed and the loop stops one short of its size, so at most 47 characters are
// copied and a null always follows them.
constexpr VersionMarker make_marker(const char* version) {
  VersionMarker m{{0x7f, 'V', 'e', 'l', 'm', 'o', 0xc3, 0x9a, 'v', 'e', 'r', 0x00, 0x1d, 0x92, 0x4e, 0xb1}, {}};
  for (std::size_t i = 0; i + 1 < kVersionMarkerTextSize && version[i] != '\0'; ++i) m.text[i] = version[i];
  return m;
}

// The one copy of the magic in the binary. The scanner takes the magic from here at run time, so
// no second copy of it exists as a constant elsewhere.
[[gnu::used]] const VersionMarker kMarker = make_marker(build::kVersion);

// The volatile reads make the compiler load the bytes from memory. Otherwise it could use the
// values known at build time, and a version stamped into the file later would not show.
std::string live_bytes(const void* data, std::size_t size) {
  const volatile unsigned char* p = static_cast<const volatile unsigned char*>(data);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(p[i]);
  return out;
}

std::string_view::size_type marker_offset(std::string_view bytes) {
  const std::string magic = live_bytes(kMarker.magic, kMagicSize);
  auto it = std::search(bytes.begin(), bytes.end(), std::boyer_moore_horspool_searcher(magic.begin(), magic.end()));
  // A match too near the end to hold the whole record of 16 + 48 bytes counts as none, so callers
  // can take the full text field without a range check.
  if (it == bytes.end() || static_cast<std::size_t>(bytes.end() - it) < sizeof(VersionMarker))
    return std::string_view::npos;
  return static_cast<std::size_t>(it - bytes.begin());
}

bool plausible(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+';
  });
}

}  // namespace

std::string marked_version() {
  std::string text = live_bytes(kMarker.text, kVersionMarkerTextSize);
  return text.substr(0, text.find('\0'));
}

std::string version_marker_bytes(std::string_view version) {
  std::string out = live_bytes(kMarker.magic, kMagicSize);
  // The cut to 47 characters leaves room for at least one null when the text is padded to 48.
  std::string text(version.substr(0, kVersionMarkerTextSize - 1));
  text.resize(kVersionMarkerTextSize, '\0');
  return out + text;
}

std::optional<std::string> find_version_marker(std::string_view bytes) {
  auto at = marker_offset(bytes);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view text = bytes.substr(at + kMagicSize, kVersionMarkerTextSize);
  // When the field holds no null, find gives npos and substr keeps all of it.
  text = text.substr(0, text.find('\0'));
  if (!plausible(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> exe_file_version(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return find_version_marker(*bytes);
}

std::expected<void, std::string> stamp_version_marker(const std::filesystem::path& path, std::string_view version) {
  // A version of 47 characters fits with its null; one of 48 is refused rather than cut.
  if (!plausible(version) || version.size() >= kVersionMarkerTextSize)
    return std::unexpected(std::string("版本文本不合格"));
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto at = marker_offset(*bytes);
  if (at == std::string_view::npos) return std::unexpected(std::string("文件里没有版本标记"));
  char* text = bytes->data() + at + kMagicSize;
  // Clears the old text first: "1.2" written over "10.20.30" would otherwise read back as
  // "1.220.30".
  std::memset(text, 0, kVersionMarkerTextSize);
  std::memcpy(text, version.data(), version.size());
  struct stat st {};
  // The rewritten file keeps its permission bits, among them the executable ones; 0755 is used
  // only when they cannot be read.
  const unsigned mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  return write_atomic_mode(path, *bytes, mode);
}

}  // namespace velmo
