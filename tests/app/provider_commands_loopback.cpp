// The provider commands as the dispatcher calls them, against live loopback endpoints.
#include "app/commands/provider_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/data_root.h"
#include "core/settings.h"
#include "fakes/http_fixture.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using fakes::HttpFixture;
using fakes::ScriptedResponse;

class ProviderCommands : public ::testing::Test {
 protected:
  // The data root has to be chosen before the two folders can be named. Both are removed so that
  // settings saved by one test do not reach the next.
  void SetUp() override {
    choose_data_root();
    fs::remove_all(app_data_dir());
    fs::remove_all(claude_home_dir());
  }
};

TEST_F(ProviderCommands, ListProvidersAnswersTheTable) {
  auto r = list_providers_command();
  ASSERT_TRUE(r.has_value());
  // Seven entries put the custom provider at index 6, the end of the table; the order is part of
  // the answer.
  ASSERT_EQ(r->size(), 7u);
  EXPECT_EQ((*r)[0]["id"], "volcengine");
  EXPECT_EQ((*r)[0]["defaultModel"], "deepseek-v4-1-flash-261017");
  EXPECT_EQ((*r)[6]["id"], "custom");
}

TEST_F(ProviderCommands, ModelCommandsAnswerTheirRecords) {
  HttpFixture ep;
  // The endpoint lists m-2 before m-1, and the command answers them sorted.
  ep.enqueue(ScriptedResponse::text(200, R"({"data":[{"id":"m-2"},{"id":"m-1"}]})", "application/json"));
  auto models = list_models_command(ep.base_url(), "sk-1", "openai");
  ASSERT_TRUE(models.has_value());
  EXPECT_EQ(models->dump(), R"({"models":["m-1","m-2"],"locked":null,"error":null})");

  ep.enqueue(ScriptedResponse::text(404, "model_not_found"));
  ep.enqueue(ScriptedResponse::text(200, "{}"));
  // The padded address shows what is normalised: the spaces around it go, the trailing slash stays
  // in `baseUrl`.
  auto probe = probe_provider_command("custom", " " + ep.base_url() + "/ ", "sk-1", "m-1");
  ASSERT_TRUE(probe.has_value());
  // A model the endpoint does not know is a successful command whose record says `ok` false, so
  // the page can show the sentence and the models tried.
  EXPECT_EQ((*probe)["ok"], false);
  EXPECT_EQ((*probe)["error"], "这家没有「m-1」这个模型");
  EXPECT_EQ((*probe)["baseUrl"], ep.base_url() + "/");
  EXPECT_EQ((*probe)["tried"], OrderedJson::array({"m-1"}));

  auto conn = test_connection_command(Json{{"baseUrl", ep.base_url()}, {"apiKey", "sk-1"}, {"model", "m-1"}});
  ASSERT_TRUE(conn.has_value()) << conn.error();
  EXPECT_EQ((*conn)["ok"], true);
  EXPECT_TRUE((*conn)["latencyMs"].is_number_unsigned());
  EXPECT_EQ((*conn)["error"], nullptr);
  EXPECT_EQ(ep.requests().back().path, "/v1/messages");

  // Status 500 with an empty body still counts as reachable: the ping asks whether something
  // answers, not whether it answers well.
  ep.enqueue(ScriptedResponse::text(500, ""));
  auto pinged = ping_gateway_command(ep.base_url());
  ASSERT_TRUE(pinged.has_value());
  EXPECT_EQ((*pinged)["ok"], true);
  EXPECT_EQ(ping_gateway_command("  ")->dump(), R"({"ok":false,"msg":"未配置端点"})");
}

// Unlike a refused model, a missing field fails the command itself, and no record is returned.
TEST_F(ProviderCommands, TestConnectionRefusesABadSettingsValueAsAnArgumentError) {
  auto r = test_connection_command(Json{{"apiKey", "k"}, {"model", "m"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid args `settings` for command `test_connection`: missing field `baseUrl`");
}

TEST_F(ProviderCommands, SelfCheckAndRepairAnswerTheReport) {
  HttpFixture ep;
  // Every request gets a 404, yet `gateway_ok` is expected to be true below, for the same reason
  // as in the ping.
  ep.set_fallback(ScriptedResponse::text(404, ""));
  Settings s;
  s.base_url = ep.base_url();
  s.api_key = "sk-1";
  s.model = "m-1";
  ASSERT_TRUE(save_settings_to_disk(s).has_value());
  // Just the client's file is broken. The application's own settings, saved above, still hold the
  // endpoint, key and model that the repaired file is reported to have.
  test::write_file(claude_home_dir() / "settings.json", "{broken");

  auto before = run_self_check_command();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ((*before)["config_msg"], "客户端配置已损坏（非法 JSON），可一键修复或重新设置");
  EXPECT_EQ((*before)["config_repairable"], true);
  EXPECT_EQ((*before)["gateway_ok"], true);
  EXPECT_EQ((*before)["base_url"], ep.base_url());

  auto after = repair_config_command();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)["config_ok"], true);
  EXPECT_EQ((*after)["config_msg"], "客户端配置有效（端点、密钥、模型齐全）");
  EXPECT_EQ((*after)["config_repairable"], false);
}

}  // namespace
}  // namespace velmo
