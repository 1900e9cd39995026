#include "core/unicode_case.h"

#include <locale.h>

#include <cwctype>

#include "core/text.h"

namespace velmo {

namespace {

// glibc's built-in C.UTF-8 locale carries the Unicode character tables; it is made once and never
// freed. Without it only ASCII is mapped.
locale_t unicode_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string to_lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = unicode_locale();
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    const size_t start = i;
    const char32_t c = next_code_point(s, i);
    const bool invalid = c == 0xFFFD && s.substr(start, i - start) != "\xEF\xBF\xBD";
    if (invalid) {
      out.append(s.substr(start, i - start));
      continue;
    }
    if (c == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: the one two-character lower case
      out.append("i\xCC\x87");
      continue;
    }
    char32_t lower = c;
    if (loc != static_cast<locale_t>(nullptr)) lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    append_utf8(out, lower);
  }
  return out;
}

bool is_unicode_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const locale_t loc = unicode_locale();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  return iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

}  // namespace velmo
