/*
 * Tests the last-open stamp: each call reads the old time, returns the whole days since then and
 * writes the new time. The table passes a fixed clock and path; the second test goes through the
 * real ones.
 */
#include "core/usage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/data_root.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// A fixed now keeps the day boundaries exact: 86'399 seconds back is 0 days, 86'400 is 1.
constexpr std::int64_t kNow = 1'800'000'000;

TEST(UsageStamp, DaysAwayTable) {
  const fs::path dir = test::fresh_dir("usage");
  struct Row {
    std::optional<std::string> file;  // nothing: no file
    std::uint32_t days;
  } rows[] = {
      {std::nullopt, 0},
      {fmt::format(R"({{"last_open":{}}})", kNow - 86'399), 0},
      {fmt::format(R"({{"last_open":{}}})", kNow - 86'400), 1},
      {fmt::format(R"({{"last_open":{}}})", kNow - 30 * 86'400 - 5 * 3600), 30},
      {fmt::format(R"( {{ "x": [1], "last_open" : {} }} )", kNow - 2 * 86'400), 2},
      {fmt::format(R"({{"last_open":{}}})", kNow + 10), 0},  // clock set back
      {R"({"last_open":0})", 0},
      {R"({"last_open":-5})", 0},
      {R"({"last_open":1.5})", 0},
      {R"({"last_open":"1700000000"})", 0},
      {R"({"last_open":1,"last_open":2})", 0},
      {R"({"last_open":1700000000} x)", 0},
      {R"({"other":1})", 0},
      {"not json", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file.value_or("<none>"));
    const fs::path p = dir / "app-data" / "usage.json";
    // Clears the previous row's stamp, so the row without a file really has none.
    fs::remove_all(dir / "app-data");
    if (r.file) test::write_file(p, *r.file);
    EXPECT_EQ(stamp_last_open_at(p, kNow), r.days);
    // Whatever was there, even broken text, is replaced by a fresh stamp.
    EXPECT_EQ(test::read_file_or_empty(p), fmt::format(R"({{"last_open":{}}})", kNow));
  }
}

TEST(UsageStamp, OncePerProcess) {
  // The result is kept per process, so this needs a process of its own.
  const std::string out = test::run_in_child([] {
    choose_data_root();
    const fs::path p = app_data_dir() / "usage.json";
    test::write_file(p, fmt::format(R"({{"last_open":{}}})", unix_seconds() - 3 * 86'400 - 60));
    const auto first = days_away();
    const std::string stamped = test::read_file_or_empty(p);
    // Reading the file again would find the fresh stamp and give 0, not 3.
    const auto second = days_away();
    const bool untouched = test::read_file_or_empty(p) == stamped;
    return fmt::format("{} {} {}", first, second, untouched);
  });
  EXPECT_EQ(out, "3 3 true");
}

}  // namespace
}  // namespace velmo
