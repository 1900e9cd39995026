#include <locale.h>
#include <wctype.h>

#include "platform/x11/desktop_job.h"

namespace velmo::platform {

namespace {

std::u32string to_chars(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + static_cast<size_t>(len) > s.size()) len = 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    out.push_back(c);
    i += static_cast<size_t>(len);
  }
  return out;
}

char32_t fold(char32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  return utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c;
}

// The end of the set starting at `at` (the index of its "]"), or npos when it is not closed.
size_t set_end(const std::u32string& p, size_t at) {
  size_t i = at + 1;
  if (i < p.size() && p[i] == U'!') ++i;
  if (i < p.size() && p[i] == U']') ++i;  // a leading "]" is a member
  while (i < p.size() && p[i] != U']') ++i;
  return i < p.size() ? i : std::u32string::npos;
}

bool in_set(const std::u32string& p, size_t open, size_t close, char32_t c) {
  size_t i = open + 1;
  bool negate = false;
  if (i < close && p[i] == U'!') {
    negate = true;
    ++i;
  }
  bool hit = false;
  for (; i < close; ++i) {
    if (i + 2 < close && p[i + 1] == U'-') {
      hit = hit || (fold(p[i]) <= c && c <= fold(p[i + 2]));
      i += 2;
    } else {
      hit = hit || fold(p[i]) == c;
    }
  }
  return hit != negate;
}

// Whether the pattern element at `pi` takes `c`; `next` is the element after it.
bool takes(const std::u32string& p, size_t pi, char32_t c, size_t& next) {
  if (p[pi] == U'?') {
    next = pi + 1;
    return true;
  }
  if (p[pi] == U'[') {
    const size_t close = set_end(p, pi);
    if (close != std::u32string::npos) {
      next = close + 1;
      return in_set(p, pi, close, fold(c));
    }
  }
  next = pi + 1;
  return fold(p[pi]) == fold(c);
}

// Greedy matching that returns to the last "*": time bounded by the product of the lengths.
bool match(const std::u32string& t, const std::u32string& p) {
  size_t ti = 0, pi = 0, star = std::u32string::npos, mark = 0;
  while (ti < t.size()) {
    size_t next = 0;
    if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && takes(p, pi, t[ti], next)) {
      ++ti;
      pi = next;
    } else if (star != std::u32string::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

}  // namespace

bool title_like(std::string_view title, std::string_view pattern) {
  return match(to_chars(title), to_chars(pattern));
}

}  // namespace velmo::platform
