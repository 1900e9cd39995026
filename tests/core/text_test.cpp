#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/text.h"

namespace velmo {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Row {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Row rows[] = {
      {"", true, ""},
      {"abc", true, "abc"},
      {"中文", true, "中文"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8", false, "\xEF\xBF\xBD"},                       // truncated 3-byte sequence: one replacement
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte replaced
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_valid_utf8(r.in), r.valid) << r.in;
    EXPECT_EQ(decode_utf8_lossy(r.in), r.lossy) << r.in;
  }
  // A view that ends inside a character: the bytes after it, which would complete the
  // character, are never read.
  const std::string whole = "a中文😀";
  const std::pair<size_t, std::string> cuts[] = {
      {2, "a\xEF\xBF\xBD"}, {3, "a\xEF\xBF\xBD"}, {5, "a中\xEF\xBF\xBD"}, {6, "a中\xEF\xBF\xBD"},
      {8, "a中文\xEF\xBF\xBD"}, {9, "a中文\xEF\xBF\xBD"}, {10, "a中文\xEF\xBF\xBD"}};
  for (const auto& [len, want] : cuts) {
    const std::string_view cut(whole.data(), len);
    EXPECT_FALSE(is_valid_utf8(cut)) << len;
    EXPECT_EQ(decode_utf8_lossy(cut), want) << len;
  }
}

TEST(Utf8, ValidityIsTheSameWhereverASequenceFallsAmongEightByteRuns) {
  // The check skips ASCII a word at a time; a sequence just before, across or after a word edge, or
  // cut short by the end, must be judged as the sequence-by-sequence reading judges it.
  auto reference = [](std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      const size_t len = utf8_sequence_length(s, i);
      if (len == 0) return false;
      i += len;
    }
    return true;
  };
  const std::string seqs[] = {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xE4\xB8", "\xF0\x9F\x98",
                              "\xC3",     "\xED\xA0\x80", "\xE0\x80\x80",      "\xF4\x90\x80\x80", "\x80",
                              "\xFF",     "\xC1\x81"};
  for (const auto& seq : seqs)
    for (size_t before = 0; before < 10; ++before)
      for (size_t after = 0; after < 10; ++after) {
        const std::string s = std::string(before, 'a') + seq + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(s), reference(s)) << before << " " << after;
      }
}

TEST(WhiteSpace, TrimsTheUnicodeSetOnly) {
  EXPECT_EQ(trim_ws("\u3000 key\t\u00A0\n"), "key");
  EXPECT_EQ(trim_ws("\u2028\u2029\u205F\u1680x"), "x");
  EXPECT_EQ(trim_ws("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not White_Space
  EXPECT_EQ(trim_ws("\uFEFFx"), "\uFEFFx");              // nor is the byte-order mark
  EXPECT_EQ(trim_ws("\u3000\u3000"), "");
  EXPECT_EQ(trim_ws("中 文"), "中 文");
  EXPECT_EQ(trim_ws("a\xFF"), "a\xFF");  // invalid bytes are never trimmed
  int count = 0;
  for (char32_t c = 0; c < 0x110000; ++c) count += is_unicode_white_space(c);
  EXPECT_EQ(count, 25);
}

TEST(CharacterCuts, NeverSplitAChineseCharacter) {
  const std::string s = "一二三四五六七八九十";
  EXPECT_EQ(cut_chars(s, 3), "一二三");
  EXPECT_EQ(cut_chars(s, 0), "");
  EXPECT_EQ(cut_chars(s, 100), s);
  EXPECT_EQ(char_count(s), 10u);
  for (size_t i = 0; i <= s.size(); ++i) {
    EXPECT_EQ(floor_char_boundary(s, i) % 3, 0u);
    EXPECT_EQ(ceil_char_boundary(s, i) % 3, 0u);
    EXPECT_LE(floor_char_boundary(s, i), i);
    EXPECT_GE(ceil_char_boundary(s, i), i);
  }
  EXPECT_EQ(cut_chars("a😀b", 2), "a😀");
}

TEST(Base64, RoundTripsAndRejectsGarbage) {
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\0\xff\x10", 3), std::string("密钥")}) {
    auto enc = base64_encode(s);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  EXPECT_FALSE(base64_decode("Zm9vYg").has_value());
  EXPECT_FALSE(base64_decode("Zm9v!").has_value());
  EXPECT_FALSE(base64_decode("Zm9vYg==x").has_value());
}

}  // namespace
}  // namespace velmo

#include "core/tokens.h"

namespace velmo {
namespace {

TEST(EstimateTokens, WideCharactersCountOneOthersAThird) {
  struct Row {
    std::string text;
    uint64_t want;
  } rows[] = {{"", 0}, {"a", 1}, {"abc", 1}, {"abcd", 2}, {"中文", 2}, {"中文ab", 3}, {"한글", 2},
              {"ｶ", 1}, {"😀", 1}, {"\xF0\xA0\x80\x80", 1}};
  for (const auto& r : rows) EXPECT_EQ(estimate_tokens(r.text), r.want) << r.text;
}

}  // namespace
}  // namespace velmo
