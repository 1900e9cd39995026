/*
 * Checks, decodes, encodes, trims, splits, cuts and quotes UTF-8 text held in byte strings that
 * may be ill-formed. utf8_sequence_length holds the rules for one sequence; next_code_point builds
 * on it, and the trimming, splitting, counting, cutting and quoting loops advance through
 * next_code_point. is_valid_utf8 and invalid_subpart_len spell out the same byte ranges
 * themselves, so a change to the rules must be made in all three places. Nothing is kept between
 * calls. The functions that return views point into the caller's bytes, which must outlive the
 * result.
 */
#include "core/text.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace velmo {

// Answers 1 to 4 for a well-formed sequence starting at s[i], and 0 for an ill-formed or cut-off
// one. The caller must ensure i < s.size(), since the lead byte is read unchecked.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t n = s.size();
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  if (b0 < 0x80) return 1;
  // Lead bytes C0 and C1 could only spell ASCII in two bytes (overlong), so they fall through to
  // 0, as do stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (i + 1 >= n) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // After E0 a second byte below A0 would be an overlong form of a value under 0x800; after ED
    // one above 9F would encode a surrogate (D800 to DFFF).
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    if (b0 == 0xED && b1 > 0x9F) return 0;
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (i + 1 >= n) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // F0 followed by less than 90 would be overlong for a value under 0x10000, and F4 followed by
    // more than 8F would pass 0x10FFFF.
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

namespace {

// Length of the maximal subpart of an ill-formed sequence at s[i] (at least 1), as Unicode
// recommends for replacement: one U+FFFD per maximal subpart.
size_t invalid_subpart_len(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t n = s.size();
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t k = i + 1;
  // Only the first continuation byte has the narrowed range. For E2 82 41, 82 fits and 41 does
  // not, so the answer is 2 and the 'A' is decoded on its own afterwards.
  for (size_t j = 0; j < need && k < n; ++j, ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    const unsigned char l = j == 0 ? lo : 0x80, h = j == 0 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  return k - i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  auto cont = [&](size_t k) { return (p[k] & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < n) {
    // ASCII eight bytes at a time up to the next other byte, whose sequence is checked in place (as
    // utf8_sequence_length does).
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      // The top bit of each byte marks non-ASCII. If byte 3 is the first such byte, the lowest set
      // bit on a little-endian machine is 31, and 31 / 8 = 3 skips exactly the ASCII bytes before
      // it.
      const uint64_t high = word & 0x8080808080808080ULL;
      if (high == 0) {
        i += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) i += static_cast<size_t>(std::countr_zero(high)) / 8;
      else i += static_cast<size_t>(std::countl_zero(high)) / 8;
    }
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      // The length test must come first: unlike the one in utf8_sequence_length, this cont does
      // not check bounds.
      if (i + 1 >= n || !cont(i + 1)) return false;
      i += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (i + 2 >= n || !cont(i + 1) || !cont(i + 2)) return false;
      if ((b0 == 0xE0 && p[i + 1] < 0xA0) || (b0 == 0xED && p[i + 1] > 0x9F)) return false;
      i += 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (i + 3 >= n || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      if ((b0 == 0xF0 && p[i + 1] < 0x90) || (b0 == 0xF4 && p[i + 1] > 0x8F)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Well-formed sequences are copied as they are. A replacement takes three bytes and may stand for
// a single one, so the result can outgrow the reserved size.
std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = utf8_sequence_length(s, i);
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_subpart_len(s, i);
    }
  }
  return out;
}

// Moves i past what was read, always by at least one byte, so loops over it end. An ill-formed
// sequence gives U+FFFD and advances one byte, not a whole subpart as decode_utf8_lossy does: E2
// 82 alone counts as two characters here but becomes one U+FFFD there.
char32_t next_code_point(std::string_view s, size_t& i) {
  const size_t len = utf8_sequence_length(s, i);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  const auto b0 = static_cast<unsigned char>(s[i]);
  char32_t c;
  if (len == 1) c = b0;
  else if (len == 2) c = (b0 & 0x1F);
  else if (len == 3) c = (b0 & 0x0F);
  else c = (b0 & 0x07);
  // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Surrogates have no UTF-8 form, so U+FFFD is written instead, keeping the output well-formed.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.append("\xEF\xBF\xBD");
  }
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_ws_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    const char32_t c = next_code_point(s, j);
    if (c == 0xFFFD && j == i + 1 && static_cast<unsigned char>(s[i]) >= 0x80) break;
    if (!is_unicode_white_space(c)) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_ws_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Steps back over at most three continuation bytes to find where the last character starts.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t j = start;
    const char32_t c = next_code_point(s, j);
    // The decoded character must end exactly at `end`. With a space followed by a stray 0x80,
    // decoding from the space stops one byte short, so nothing is trimmed.
    if (j != end || !is_unicode_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

// Runs of white space, also at either end, give no empty words; blank input gives an empty list.
std::vector<std::string_view> split_ws_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const size_t at = i;
    if (is_unicode_white_space(next_code_point(s, i))) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

size_t char_count(std::string_view s) {
  size_t count = 0, i = 0;
  while (i < s.size()) {
    next_code_point(s, i);
    ++count;
  }
  return count;
}

std::string_view cut_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    next_code_point(s, i);
    ++count;
  }
  return s.substr(0, i);
}

// Moves back to the start of the character containing byte i: in a two-byte character, 1 becomes
// 0, where ceil_char_boundary gives 2. Positions at or past the end give s.size().
size_t floor_char_boundary(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

size_t ceil_char_boundary(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// Only A to Z are folded; other bytes, including those of accented letters, must match exactly.
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

namespace {

// Control, format, line/paragraph separators and private-use characters: shown escaped.
bool non_printable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) || c > 0x10FFFF;
}

}  // namespace

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = next_code_point(text, i);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (non_printable(c))
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    else
      out.append(text.substr(start, i - start));
  }
  out += '"';
  return out;
}

}  // namespace velmo
