/*
 * Checks the two lists that block a version: breaks recorded after a failed update, and holds
 * recorded after a rollback. An entry in either one makes update_is_version_blocked answer true.
 * Breaks pile up, one entry for each failure, while holds keep a single entry per version and can
 * be cleared. The recorders are handed the state folder, but the queries find it through
 * LOCALAPPDATA, so both must lead to the same place.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "support/test_env.h"
#include "update/holds.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::read_file_or_empty;
using test::write_file;

class Holds : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = test::fresh_dir("local");
    ::setenv("LOCALAPPDATA", local_.c_str(), 1);
    // Must equal the folder that the queries derive from LOCALAPPDATA. Otherwise the recorders
    // would write where update_is_version_blocked does not look.
    dir_ = local_ / "VelmoCode" / "update-state";
  }
  // Gives the held versions in stored order, so one comparison covers order, duplicates and
  // missing entries.
  std::vector<std::string> held() const {
    std::vector<std::string> out;
    for (const auto& h : update_rollback_holds()) out.push_back(h.version);
    return out;
  }
  fs::path local_;
  fs::path dir_;
};

TEST_F(Holds, CircuitBreakerAppendsEveryBreakAndBlocksTheVersion) {
  ApplyState s;
  s.state_dir = dir_.string();
  s.version = "1.53.0";
  EXPECT_FALSE(update_is_version_blocked("1.53.0"));
  ASSERT_TRUE(record_circuit_break(s, "新版无法启动"));
  ASSERT_TRUE(record_circuit_break(s, "健康检查失败"));
  const std::string file = read_file_or_empty(dir_ / "circuit-breaker.json");
  // Pins the first entry exactly and the second loosely. [\s\S] is used because a dot does not
  // match a line break.
  EXPECT_TRUE(std::regex_match(file, std::regex("\\[\n  \\{\n    \"version\": \"1\\.53\\.0\",\n    \"failed_at_ms\": [0-9]+,\n"
                                                "    \"reason\": \"新版无法启动\"\n  \\},\n  \\{\n[\\s\\S]*\n  \\}\n\\]")))
      << file;
  auto entries = load_circuit_entries(dir_ / "circuit-breaker.json");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].reason, "健康检查失败");
  // Versions are compared as given, without normalising.
  EXPECT_TRUE(update_is_version_blocked("1.53.0"));
  for (const char* other : {"v1.53.0", "1.53.0 ", "1.53"}) EXPECT_FALSE(update_is_version_blocked(other)) << other;
}

TEST_F(Holds, DamagedListsReadAsEmpty) {
  // In order: negative time, fractional time, missing reason, repeated key, an object instead of a
  // list, cut-off text. Five of them name 1.53.0, so a reader that accepted partial entries would
  // block it and fail the test.
  const char* damaged[] = {
      R"([{"version":"1.53.0","failed_at_ms":-1,"reason":"r"}])",
      R"([{"version":"1.53.0","failed_at_ms":1.5,"reason":"r"}])",
      R"([{"version":"1.53.0","failed_at_ms":1}])",
      R"([{"version":"1.53.0","version":"1.53.0","failed_at_ms":1,"reason":"r"}])",
      R"({"version":"1.53.0"})",
      "[",
  };
  for (const char* text : damaged) {
    write_file(dir_ / "circuit-breaker.json", text);
    EXPECT_FALSE(update_is_version_blocked("1.53.0")) << text;
  }
  // The next break replaces the damaged file with one holding only itself.
  ApplyState s;
  s.state_dir = dir_.string();
  s.version = "2.0.0";
  ASSERT_TRUE(record_circuit_break(s, "健康检查失败"));
  EXPECT_EQ(load_circuit_entries(dir_ / "circuit-breaker.json")->size(), 1u);
}

TEST_F(Holds, HoldsAreKeptOncePerVersionInOrderAndCanBeCleared) {
  EXPECT_TRUE(update_rollback_holds().empty());
  ASSERT_TRUE(record_rollback_hold(dir_, "1.53.0", "1.52.0"));
  ASSERT_TRUE(record_rollback_hold(dir_, "1.54.0", "1.53.0"));
  ASSERT_TRUE(record_rollback_hold(dir_, "", "1.52.0"));  // ignored
  // Holding 1.53.0 again replaces its entry and moves it to the end: 1.53.0, 1.54.0 becomes
  // 1.54.0, 1.53.0, now with 1.51.0 as the version returned to.
  ASSERT_TRUE(record_rollback_hold(dir_, "1.53.0", "1.51.0"));
  EXPECT_EQ(held(), (std::vector<std::string>{"1.54.0", "1.53.0"}));
  EXPECT_EQ(update_rollback_holds().back().rolled_back_to, "1.51.0");
  EXPECT_TRUE(update_is_version_blocked("1.53.0"));

  // Clearing a version that is not held writes nothing.
  const auto before = fs::last_write_time(dir_ / "rollback-hold.json");
  const std::string text = read_file_or_empty(dir_ / "rollback-hold.json");
  ASSERT_TRUE(update_clear_rollback_hold("9.9.9"));
  EXPECT_EQ(read_file_or_empty(dir_ / "rollback-hold.json"), text);
  // The text alone could not reveal a rewrite with the same content; the modification time can.
  EXPECT_EQ(fs::last_write_time(dir_ / "rollback-hold.json"), before);

  ASSERT_TRUE(update_clear_rollback_hold("1.53.0"));
  EXPECT_FALSE(update_is_version_blocked("1.53.0"));
  ASSERT_TRUE(update_clear_rollback_hold("1.54.0"));
  // Clearing the last hold leaves an empty list in the file instead of deleting it.
  EXPECT_EQ(read_file_or_empty(dir_ / "rollback-hold.json"), "[]");
}

TEST_F(Holds, HoldEntryKeepsThePageNames) {
  ASSERT_TRUE(record_rollback_hold(dir_, "1.53.0", "1.52.0"));
  const std::string text = read_file_or_empty(dir_ / "rollback-hold.json");
  // These keys are camel case, unlike failed_at_ms in the circuit list. Bringing the two lists
  // into line would change the names the page relies on.
  EXPECT_TRUE(std::regex_match(text, std::regex("\\[\n  \\{\n    \"version\": \"1\\.53\\.0\",\n    \"heldAtMs\": [0-9]+,\n"
                                                "    \"rolledBackTo\": \"1\\.52\\.0\"\n  \\}\n\\]")))
      << text;
}

TEST_F(Holds, FailedWritesAreReported) {
  // A folder where the list belongs: nothing can be renamed over it.
  fs::create_directories(dir_ / "rollback-hold.json");
  // Unlike a boot stage that cannot be written, a lost hold is returned as an error, so the caller
  // learns that the version is not blocked.
  auto h = record_rollback_hold(dir_, "1.54.0", "1.52.0");
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().starts_with("写入暂缓表失败：")) << h.error();
  fs::create_directories(dir_ / "circuit-breaker.json");
  ApplyState s;
  s.state_dir = dir_.string();
  s.version = "1.54.0";
  auto c = record_circuit_break(s, "健康检查失败");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().starts_with("写入熔断表失败：")) << c.error();
}

}  // namespace
}  // namespace velmo
