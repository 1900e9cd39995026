/*
 * Estimates the token count of a text in one pass that sorts its characters into wide and other
 * ones.
 */
#include "core/tokens.h"

#include "core/text.h"

namespace velmo {

namespace {
bool is_wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x2EFF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FA1F);
}
}  // namespace

uint64_t estimate_tokens(std::string_view text) {
  uint64_t wide = 0, other = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++other;
      ++i;
      continue;
    }
    if (is_wide(next_code_point(text, i))) ++wide;
    else ++other;
  }
  // Adding 2 before the division rounds up: 2 wide and 4 other characters give 2 + 6 / 3 = 4.
  return wide + (other + 2) / 3;
}

}  // namespace velmo
