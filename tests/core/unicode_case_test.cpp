/*
 * Pins lower-casing of UTF-8 text, where the byte length may change, and the test for letters and
 * digits beyond ASCII.
 */
#include "core/unicode_case.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(UnicodeCase, LowerCasesBeyondAscii) {
  EXPECT_EQ(to_lower_unicode("RM -RF /"), "rm -rf /");
  EXPECT_EQ(to_lower_unicode("ÉCOLE ΑΒΓ ДОМ Ａ"), "école αβγ дом ａ");
  EXPECT_EQ(to_lower_unicode("\u212A"), "k");             // Kelvin sign: three bytes become one
  EXPECT_EQ(to_lower_unicode("\u0130x"), "i\u0307x");     // the full mapping's two-character case
  EXPECT_EQ(to_lower_unicode("中文 3D"), "中文 3d");
  // 0xFF can never occur in UTF-8 and 0xC3 lacks its second byte; both pass through.
  EXPECT_EQ(to_lower_unicode(std::string("A\xFF\xC3", 3)), std::string("a\xFF\xC3", 3));  // bad bytes kept
  // A genuine U+FFFD stays too.
  EXPECT_EQ(to_lower_unicode("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
  EXPECT_EQ(to_lower_unicode(""), "");
}

TEST(UnicodeCase, Alphanumeric) {
  for (const char32_t c : {U'a', U'Z', U'7', U'é', U'中', U'Ж'}) EXPECT_TRUE(is_unicode_alphanumeric(c)) << int(c);
  for (const char32_t c : {U' ', U'-', U'_', U':', U'，', U'\u3000'}) EXPECT_FALSE(is_unicode_alphanumeric(c)) << int(c);
}

}  // namespace
}  // namespace velmo
