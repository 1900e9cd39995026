// The line comparison behind the checkpoint diff: on many small pairs of texts over a few distinct
// lines (repeats, lines found on one side only, equal heads and tails), the edit rebuilds both
// sides and keeps as many lines as the longest common subsequence allows.
#include "checkpoint/line_diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velmo {
namespace {

size_t longest_common(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

TEST(LineDiff, EditsRebuildBothSidesAndAreShortest) {
  std::mt19937 rng(7);
  // "a" and "b" are common, "x" before only, "y" after only; "a" with and without its ending differ.
  const std::vector<std::string> before_pool{"a\n", "b\n", "x\n", "a"};
  const std::vector<std::string> after_pool{"a\n", "b\n", "y\n", "a"};
  for (int round = 0; round < 2000; ++round) {
    std::string before, after;
    const size_t na = rng() % 9, nb = rng() % 9;
    for (size_t i = 0; i < na; ++i) before += before_pool[rng() % 3];
    for (size_t i = 0; i < nb; ++i) after += after_pool[rng() % 3];
    if (rng() % 4 == 0) before += "a";
    if (rng() % 4 == 0) after += "a";
    const auto a = split_diff_lines(before);
    const auto b = split_diff_lines(after);
    const auto edits = diff_lines(a, b);

    std::string old_side, new_side;
    size_t kept = 0;
    bool adding = false;
    for (const LineEdit& e : edits) {
      if (e.tag != '+') old_side += a[e.before];
      if (e.tag != '-') new_side += b[e.after];
      if (e.tag == ' ') {
        ++kept;
        EXPECT_EQ(a[e.before], b[e.after]);
      }
      // Within a run of changes the removed lines come first.
      if (e.tag == '-') {
        EXPECT_FALSE(adding) << before << "|" << after;
      }
      adding = e.tag == '+';
    }
    ASSERT_EQ(old_side, before);
    ASSERT_EQ(new_side, after);
    ASSERT_EQ(kept, longest_common(a, b)) << before << "|" << after;
  }
}

TEST(LineDiff, LinesEndAfterEachKindOfEnding) {
  EXPECT_EQ(split_diff_lines("a\r\nb\rc\nd"), (std::vector<std::string_view>{"a\r\n", "b\r", "c\n", "d"}));
  EXPECT_TRUE(split_diff_lines("").empty());
  EXPECT_EQ(split_diff_lines("\r"), (std::vector<std::string_view>{"\r"}));
}

}  // namespace
}  // namespace velmo
