/*
 * Checks how write_cli_settings merges base URL, key and model into settings.json under
 * claude_home_dir(), and what it leaves beside that file. Each test starts with that folder
 * removed, puts its own starting content there, runs the write and then reads the folder back. The
 * checks cover the exact text, kept foreign members, file modes, backup rotation and the two
 * failures that must stop the write.
 */
#include "core/cli_settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/clock.h"
#include "core/data_root.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

unsigned mode_of(const fs::path& p) {
  // 0xFFFF marks a failed stat: it can't equal a mode masked with 0777, so a missing file fails
  // the comparison.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0xFFFF;
}

class CliSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    choose_data_root();
    fs::remove_all(claude_home_dir());
    s.base_url = "https://api.example.test";
    s.api_key = "sk-plain";
    s.model = "m-2";
  }
  fs::path file() const { return claude_home_dir() / "settings.json"; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(claude_home_dir())) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  Settings s;
};

TEST_F(CliSettings, FreshFileHoldsExactlyOurMembersPrivately) {
  ASSERT_TRUE(write_cli_settings(s).has_value());
  EXPECT_EQ(test::read_file_or_empty(file()),
            "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"sk-plain\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"https://api.example.test\",\n"
            "    \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"1\",\n    \"DISABLE_AUTOUPDATER\": \"1\"\n  },\n"
            "  \"model\": \"m-2\"\n}");
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(claude_home_dir()), 0700u);
}

TEST_F(CliSettings, KeepsForeignMembersAndReplacesOurs) {
  test::write_file(file(), R"({"theme":"x","model":"old","env":{"FOO":"bar","ANTHROPIC_AUTH_TOKEN":"old"}})");
  ASSERT_TRUE(write_cli_settings(s).has_value());
  auto v = json::parse(test::read_file_or_empty(file()));
  EXPECT_EQ(v["theme"], "x");
  EXPECT_EQ(v["env"]["FOO"], "bar");
  EXPECT_EQ(v["env"]["ANTHROPIC_AUTH_TOKEN"], "sk-plain");
  EXPECT_EQ(v["model"], "m-2");
  EXPECT_EQ(names().size(), 2u);  // the file and one backup

  test::write_file(file(), R"({"env":"not an object","keep":1})");
  ASSERT_TRUE(write_cli_settings(s).has_value());
  v = json::parse(test::read_file_or_empty(file()));
  // The string under env gives way to an object with just the four members written here, while
  // keep survives.
  EXPECT_EQ(v["env"].size(), 4u);
  EXPECT_EQ(v["keep"], 1);
}

TEST_F(CliSettings, NonObjectIsCopiedAsideAndBackedUp) {
  test::write_file(file(), "[1,2]");
  ASSERT_TRUE(write_cli_settings(s).has_value());
  EXPECT_EQ(test::read_file_or_empty(claude_home_dir() / "settings.json.corrupt"), "[1,2]");
  EXPECT_EQ(mode_of(claude_home_dir() / "settings.json.corrupt"), 0600u);
  auto v = json::parse(test::read_file_or_empty(file()));
  // Nothing of the array is merged: the new object has only env and model. The old text is kept
  // twice, as the .corrupt copy and as a backup.
  EXPECT_EQ(v.size(), 2u);
  int backups = 0;
  for (const auto& n : names())
    if (n.ends_with(".bak")) {
      ++backups;
      EXPECT_EQ(test::read_file_or_empty(claude_home_dir() / n), "[1,2]");
      EXPECT_EQ(mode_of(claude_home_dir() / n), 0600u);
    }
  EXPECT_EQ(backups, 1);
}

TEST_F(CliSettings, KeepsTheFiveNewestBackups) {
  test::write_file(file(), "{}");
  // Seven seeded backups and the one made by the write come to eight. The three oldest go, so the
  // name ending in 4 is the first left, and the new one, named by the current time, sorts last.
  for (int i = 1; i <= 7; ++i) test::write_file(claude_home_dir() / fmt::format("settings.json.100000000{}.bak", i), "{}");
  ASSERT_TRUE(write_cli_settings(s).has_value());
  std::vector<std::string> baks;
  for (const auto& n : names())
    if (n.ends_with(".bak")) baks.push_back(n);
  ASSERT_EQ(baks.size(), 5u);
  EXPECT_EQ(baks.front(), "settings.json.1000000004.bak");
  EXPECT_TRUE(baks.back().starts_with("settings.json.1") && baks.back() > "settings.json.1000000007.bak");
}

TEST_F(CliSettings, FailedBackupStopsTheWrite) {
  // A folder in the place of settings.json can't be copied as a file, so the backup step fails
  // before a temporary file is left behind.
  fs::create_directories(file() / "inner");
  auto r = write_cli_settings(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("备份配置失败（")) << r.error();
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(fs::exists(claude_home_dir() / "settings.json.tmp"));
}

TEST_F(CliSettings, FolderThatCannotBeMadeIsNamed) {
  fs::create_directories(data_root_or_dot());
  test::write_file(claude_home_dir(), "a file");
  auto r = write_cli_settings(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("创建目录失败（" + claude_home_dir().string() + "）：")) << r.error();
  fs::remove(claude_home_dir());
}

}  // namespace
}  // namespace velmo
