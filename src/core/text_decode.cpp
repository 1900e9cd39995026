/*
 * Converts bytes to UTF-8 text, picking the decoder from the bytes themselves when the encoding is
 * not given. Each iconv conversion opens and closes its own descriptor, so calls share no state.
 */
#include "core/text_decode.h"

#include <errno.h>
#include <iconv.h>

#include <climits>

#include "core/text.h"

namespace velmo {

namespace {

const char* iconv_name(unsigned code_page) {
  switch (code_page) {
    case 936:
    case 54936:
      return "GB18030";
    case 950:
      return "BIG5";
    case 932:
      return "CP932";
    case 949:
      return "CP949";
    case 1252:
      return "CP1252";
    case 437:
      return "CP437";
    case 65001:
      return "UTF-8";
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<std::string> decode_code_page(std::string_view bytes, unsigned code_page) {
  if (bytes.size() >= static_cast<size_t>(INT_MAX)) return std::nullopt;
  const char* name = iconv_name(code_page);
  if (name == nullptr) return std::nullopt;
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // A two-byte character often becomes three bytes of UTF-8, hence the 3/2: 1000 input bytes
  // reserve 1516.
  out.reserve(bytes.size() * 3 / 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[16384];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, sizeof buf - o_left);
    if (r == static_cast<size_t>(-1)) {
      // E2BIG only says that buf is full; iconv has already advanced `in` and `in_left`, so the
      // loop goes on with an empty buffer.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (an incomplete character at the end): one replacement, skip one byte.
      out.append("\xEF\xBF\xBD");
      ++in;
      --in_left;
      // Returns the descriptor to its initial state, so the bytes after the skipped one are read
      // afresh.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

std::string decode_ansi_text(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return decode_utf8_lossy(bytes.substr(3));
  // Tested before the legacy code page, because multi-byte UTF-8 can often be read as GB18030 too,
  // giving wrong characters without an error.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  if (auto t = decode_code_page(bytes, kLegacyCodePage)) return *t;
  return decode_utf8_lossy(bytes);
}

}  // namespace velmo
