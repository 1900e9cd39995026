/*
 * Guards the built-in provider table from two sides. list_providers gives the JSON view, where key
 * order, string types and exact texts matter to whoever reads it. PROVIDER_PRESETS and find_preset
 * give the table itself, where the rules for URLs, models and steps are checked entry by entry. A
 * new or changed preset has to be entered here as well, since ids, their order and the expected
 * paths are written out.
 */
#include "providers/presets.h"

#include <gtest/gtest.h>

#include <set>

namespace velmo::providers {
namespace {

TEST(Presets, ListHoldsSevenViewsInTableOrderWithOneRecommended) {
  const OrderedJson list = list_providers();
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 7u);
  // The order is part of the check: later tests take entries by position, such as list[1] for
  // zhipu and list[6] for custom.
  const std::vector<std::string> ids = {"volcengine", "zhipu", "kimi", "deepseek", "anthropic", "lkeap", "custom"};
  for (size_t i = 0; i < ids.size(); ++i) {
    const OrderedJson& v = list[i];
    EXPECT_EQ(v["id"], ids[i]);
    // Keys in declared order; every text present as a string, never null.
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    // Compares the keys as a list, so a missing, extra or moved key fails.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "baseUrl", "defaultModel", "signupUrl", "note",
                                              "recommended", "steps"}));
    for (const char* k : {"id", "name", "baseUrl", "defaultModel", "signupUrl", "note"})
      EXPECT_TRUE(v[k].is_string()) << ids[i] << " " << k;
    // True for the first entry only.
    EXPECT_EQ(v["recommended"], i == 0) << ids[i];
  }
  EXPECT_EQ(list[0]["name"], "火山方舟（DeepSeek）");
  EXPECT_EQ(list[0]["note"], "国内直连最快。要开「按量付费」的 Key");
  EXPECT_EQ(list[6]["note"], "任何提供 Anthropic 兼容接口的服务都能接");
}

TEST(Presets, CustomIsEmptyAndZhipuShowsOnlyItsDefaultModel) {
  const OrderedJson list = list_providers();
  const OrderedJson& custom = list[6];
  EXPECT_EQ(custom["name"], "其它 / 自建网关");
  EXPECT_EQ(custom["baseUrl"], "");
  EXPECT_EQ(custom["defaultModel"], "");
  EXPECT_EQ(custom["signupUrl"], "");
  // An empty array, not null, so a reader can loop over the steps without a special case.
  EXPECT_EQ(custom["steps"], OrderedJson::array());

  const OrderedJson& zhipu = list[1];
  EXPECT_EQ(zhipu["defaultModel"], "glm-4.6");
  // The preset has a second model to fall back on, but its name must not appear anywhere in the
  // view.
  EXPECT_EQ(zhipu.dump().find("glm-4.5"), std::string::npos);
}

TEST(Presets, VolcengineHasSevenStepsWarningOnFourAndSix) {
  const OrderedJson steps = list_providers()[0]["steps"];
  ASSERT_EQ(steps.size(), 7u);
  for (size_t i = 0; i < steps.size(); ++i) {
    std::vector<std::string> keys;
    for (auto it = steps[i].begin(); it != steps[i].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "body", "url", "warn"}));
    // Counted from zero: 3 and 5 are the steps titled four and six.
    EXPECT_EQ(steps[i]["warn"], i == 3 || i == 5) << i;
  }
  EXPECT_EQ(steps[0]["title"], "① 注册火山引擎账号");
  EXPECT_EQ(steps[3]["title"], "④ 🔴 只开「按量付费」，别买订阅套餐");
  EXPECT_NE(steps[3]["body"].get<std::string>().find("**账号会被封**"), std::string::npos);
  EXPECT_EQ(steps[6]["url"], "");  // a string, not null
  EXPECT_TRUE(steps[6]["url"].is_string());
  // Step 4 links to the page of step 3; step 6 to the sign-up page.
  EXPECT_EQ(steps[3]["url"], steps[2]["url"]);
  EXPECT_EQ(steps[5]["url"], list_providers()[0]["signupUrl"]);
  EXPECT_TRUE(steps[2]["url"].get<std::string>().ends_with("/region:cn-beijing/openManagement"));
  EXPECT_TRUE(steps[4]["url"].get<std::string>().ends_with("/finance/fund/recharge"));
}

TEST(Presets, TableInvariantsAndPathsHold) {
  std::set<std::string_view> ids;
  int recommended = 0;
  for (const ProviderPreset& p : PROVIDER_PRESETS) {
    // insert reports false for an id that is already there, so a duplicate is named in the
    // failure.
    EXPECT_TRUE(ids.insert(p.id).second) << p.id;
    recommended += p.recommended ? 1 : 0;
    // The custom entry has no address, models or steps of its own, so it is checked for being
    // empty and skips the rules for real providers.
    if (p.id == "custom") {
      EXPECT_TRUE(p.baseUrl.empty() && p.models.empty() && p.signupUrl.empty() && p.steps.empty());
      continue;
    }
    EXPECT_TRUE(p.baseUrl.starts_with("https://")) << p.id;
    // Keeps the table in one form: paths are added after the base, and the endings compared below
    // have no slash.
    EXPECT_FALSE(p.baseUrl.ends_with("/")) << p.id;
    EXPECT_TRUE(p.signupUrl.starts_with("https://")) << p.id;
    EXPECT_FALSE(p.models.empty()) << p.id;
    // Both directions at once: volcengine must have steps and the others must have none.
    EXPECT_EQ(p.steps.empty(), p.id != "volcengine") << p.id;
  }
  EXPECT_EQ(recommended, 1);
  const std::vector<std::pair<std::string_view, std::string_view>> base_paths = {
      {"volcengine", "/api/compatible"}, {"zhipu", "/api/anthropic"}, {"kimi", "/anthropic"},
      {"deepseek", "/anthropic"},        {"lkeap", "/api/anthropic"}};
  for (const auto& [id, path] : base_paths) EXPECT_TRUE(find_preset(id)->baseUrl.ends_with(path)) << id;
  // The bare origin: nothing after the host.
  const std::string_view anthropic = find_preset("anthropic")->baseUrl;
  EXPECT_EQ(anthropic.find('/', std::string_view("https://").size()), std::string_view::npos);
  EXPECT_TRUE(find_preset("volcengine")->signupUrl.ends_with("/region:cn-beijing/apiKey"));
  EXPECT_TRUE(find_preset("lkeap")->signupUrl.ends_with("/lkeap"));
  for (std::string_view id : {"zhipu", "kimi", "deepseek", "anthropic"})
    EXPECT_TRUE(find_preset(id)->signupUrl.ends_with(".cn/") || find_preset(id)->signupUrl.ends_with(".com/")) << id;
}

TEST(Presets, FindIsExactAndCaseSensitive) {
  ASSERT_TRUE(find_preset("kimi").has_value());
  EXPECT_EQ(find_preset("kimi")->name, "月之暗面 Kimi");
  // The first model is the one tried first when the user types none.
  EXPECT_EQ(find_preset("kimi")->models.front(), "kimi-k2-turbo-preview");
  // The id is neither trimmed nor folded to lower case, and a beginning such as "kim" is not a
  // match. A caller with user input has to pass the exact id.
  for (std::string_view miss : {"Kimi", " kimi", "kimi ", "", "kim", "KIMI"})
    EXPECT_FALSE(find_preset(miss).has_value()) << "'" << miss << "'";
  EXPECT_TRUE(find_preset("custom").has_value());
}

}  // namespace
}  // namespace velmo::providers
