#include "app/commands/settings_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/config.h"
#include "core/data_root.h"
#include "core/path_guard.h"
#include "core/text.h"
#include "support/test_env.h"
#include "velmo/ui_build_settings.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    choose_data_root();
    fs::remove_all(app_data_dir());
    fs::remove_all(claude_home_dir());
    refresh_extra_roots(std::vector<std::string>{});
  }
};

TEST_F(SettingsCommands, LoadBeforeAnySaveIsNull) {
  auto r = load_settings_command();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(fs::exists(config_file_path()));
}

TEST_F(SettingsCommands, SaveThenLoadRoundTrips) {
  const Json payload = Json::parse(R"({"baseUrl":" https://api.example.test/ ","apiKey":" sk-round ","model":"m",
    "provider":"custom","priceInPerMtok":1.5,"priceOutPerMtok":null,"contextWindow":200000,"apiFormat":"openai",
    "theme":"light","permissionMode":"cautious","autoApprove":true,"ignored":[1]})");
  auto saved = save_settings_command(payload);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->dump(),
            R"({"baseUrl":"https://api.example.test/","apiKey":"sk-round","model":"m","backend":"native",)"
            R"("provider":"custom","priceInPerMtok":1.5,"priceOutPerMtok":null,"contextWindow":200000,)"
            R"("apiFormat":"openai","theme":"light","extraRoots":[],"autoApprove":false,"permissionMode":"cautious"})");
  auto loaded = load_settings_command();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->dump(), saved->dump());
  // The CLI got the same endpoint, key and model.
  auto cli = Json::parse(test::read_file_or_empty(claude_home_dir() / "settings.json"));
  EXPECT_EQ(cli["env"]["ANTHROPIC_AUTH_TOKEN"], "sk-round");
  EXPECT_EQ(cli["model"], "m");
}

TEST_F(SettingsCommands, ArgumentAndBodyErrorsKeepTheirTexts) {
  EXPECT_EQ(save_settings_command(Json::parse(R"({"apiKey":"k","model":"m"})")).error(),
            "invalid args `settings` for command `save_settings`: missing field `baseUrl`");
  EXPECT_EQ(save_settings_command(Json::parse(R"({"baseUrl":"u","apiKey":"k","model":"m","provider":null})")).error(),
            "invalid args `settings` for command `save_settings`: invalid type: null, expected a string at key `provider`");
  EXPECT_EQ(save_settings_command(Json::parse(R"({"baseUrl":"","apiKey":"","model":"m"})")).error(),
            "API Base URL 不能为空");
  // A damaged file fails every load until the next save.
  fs::create_directories(app_data_dir());
  test::write_file(config_file_path(), "{");
  auto r = load_settings_command();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("配置文件损坏：")) << r.error();
  EXPECT_TRUE(save_settings_command(Json::parse(R"({"baseUrl":"http://x","apiKey":"k","model":"m"})")).has_value());
  EXPECT_TRUE(load_settings_command().has_value());
}

TEST_F(SettingsCommands, PictureSlotsThroughTheCommands) {
  EXPECT_EQ(emoji_state_command()->dump(), R"({"slots":{},"images":{}})");
  EXPECT_EQ(emoji_set_command("boot", "cat", std::nullopt)->dump(), R"({"slots":{"boot":"cat"},"images":{}})");
  EXPECT_EQ(emoji_set_command("nope", std::nullopt, std::nullopt).error(), "未知位置：nope");
  EXPECT_EQ(emoji_state_command()->dump(), R"({"slots":{"boot":"cat"},"images":{}})");
}

TEST_F(SettingsCommands, MoodCheckAnswersDaysAway) {
  auto r = mood_check_command();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE((*r)["daysAway"].is_number_unsigned());
  EXPECT_EQ(r->dump(), mood_check_command()->dump());
}

TEST_F(SettingsCommands, BuildFlavorRecord) {
  auto r = build_flavor_command();
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> keys;
  for (auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "git_sha", "git_date", "bundled_cli", "name", "tagline", "service_host"}));
  EXPECT_EQ((*r)["version"], "1.52.0");
  EXPECT_EQ((*r)["bundled_cli"], false);  // no coding CLI beside the test binary
  EXPECT_EQ((*r)["name"], "Velmo Diza");
  EXPECT_EQ((*r)["tagline"], "你的 AI 编程搭档");
  EXPECT_EQ((*r)["service_host"], build::kUpdateHost);
  const std::string sha = (*r)["git_sha"];
  EXPECT_TRUE(sha == "unknown" || sha.size() == 7) << sha;
}

// `open_external` with a recording stand-in for xdg-open first on PATH.
class OpenExternal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::canonical(test::fresh_dir("open"));
    record = dir / "record.txt";
    test::write_file(dir / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + record.string() + "'\n");
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    saved_path = std::getenv("PATH");
    ::setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }
  fs::path dir, record;
  std::string saved_path;
};

TEST_F(OpenExternal, OnlyWebLinksReachTheOpener) {
  const std::string at_limit = "https://x.test/" + std::string(4096 - 15, 'a');
  ASSERT_EQ(at_limit.size(), 4096u);
  struct Row {
    std::string url;
    std::string error;  // "" = opened
  } rows[] = {
      {" \thttps://example.test/a?b=1&c=$(id) \u3000", ""},
      {"http://", ""},
      {at_limit, ""},
      {at_limit + "a", "链接过长"},
      {"HTTPS://example.test", "只允许打开 http/https 链接，收到：HTTPS://example.test"},
      {"ftp://example.test", "只允许打开 http/https 链接，收到：ftp://example.test"},
      {"mailto:a@b.test", "只允许打开 http/https 链接，收到：mailto:a@b.test"},
      {" file:///etc/passwd ", "只允许打开 http/https 链接，收到：file:///etc/passwd"},
      {"--help https://x", "只允许打开 http/https 链接，收到：--help https://x"},
  };
  std::string expected;
  for (const auto& r : rows) {
    auto got = open_external_command(r.url);
    if (r.error.empty()) {
      ASSERT_TRUE(got.has_value()) << r.url << ": " << got.error();
      EXPECT_TRUE(got->is_null());
      expected += "1\n" + std::string(trim_ws(r.url)) + "\n";
    } else {
      ASSERT_FALSE(got.has_value()) << r.url;
      EXPECT_EQ(got.error(), r.error);
    }
  }
  const std::string far = "ftp://" + std::string(5000, 'x');
  EXPECT_TRUE(open_external_command(far).error().starts_with("只允许打开 http/https 链接，收到："));
  EXPECT_EQ(test::read_file_or_empty(record), expected);  // one argument per call, exactly the trimmed link
}

TEST_F(OpenExternal, OpenerFailureKeepsTheSentence) {
  test::write_file(dir / "xdg-open", "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(open_external_command("https://x.test").error(), "系统没能打开这个链接（xdg-open 返回 退出码 3）");
}

}  // namespace
}  // namespace velmo
