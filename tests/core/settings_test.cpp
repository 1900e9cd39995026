/*
 * Covers the settings record from its JSON form to the files on disk. deserialize_settings and
 * serialize_settings handle the camelCase form, while save_settings_to_disk normalises a record
 * and stores it under snake_case keys with the key sealed. A save runs in a fixed order that the
 * failure tests pin down: checks, backup of the old config, sealing, config file, then
 * settings.json in the claude home folder, with the path guard's cached roots already updated
 * before that last file. The cache outlives a single test, so the fixture resets it along with
 * both folders.
 */
#include "core/settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "core/config.h"
#include "core/data_root.h"
#include "core/json.h"
#include "core/path_guard.h"
#include "platform/secret_store.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Refuses both directions with a fixed message, so a test can reach the sealing failure without
// depending on the machine it runs on.
class NotPermittedBox final : public platform::SecretBox {
 public:
  std::expected<std::string, std::string> seal(std::string_view, std::string_view) override {
    return std::unexpected(std::string("Operation not permitted (os error 1)"));
  }
  std::expected<std::string, std::string> open(std::string_view, std::string_view) override {
    return std::unexpected(std::string("Operation not permitted (os error 1)"));
  }
};

TEST(SettingsRecord, ReaderDefaultsAndTypeRules) {
  auto s = deserialize_settings(json::parse(R"({"baseUrl":"u","apiKey":"k","model":"m","x":1})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->theme, "dark");
  EXPECT_EQ(s->backend, "native");
  EXPECT_EQ(s->api_format, "anthropic");
  EXPECT_TRUE(s->auto_approve);
  // The flag records whether the key was present at all, which is how a save tells "not mentioned"
  // from "given as empty".
  EXPECT_FALSE(s->extra_roots_given);

  struct Row {
    const char* extra;
    const char* error;  // nullptr: accepted
  } rows[] = {
      {R"("priceInPerMtok":null,"contextWindow":null)", nullptr},
      {R"("priceInPerMtok":1.25,"contextWindow":128000)", nullptr},
      {R"("extraRoots":[])", nullptr},
      {R"("provider":null)", "invalid type: null, expected a string at key `provider`"},
      {R"("contextWindow":1.5)", "invalid type: floating point `1.5`, expected u64 at key `contextWindow`"},
      {R"("contextWindow":-1)", "invalid value: integer `-1`, expected u64 at key `contextWindow`"},
      {R"("extraRoots":null)", "invalid type: null, expected a sequence at key `extraRoots`"},
      {R"("extraRoots":["a",2])", "invalid type: integer `2`, expected a string at key `extraRoots`"},
      {R"("autoApprove":null)", "invalid type: null, expected a boolean at key `autoApprove`"},
      {R"("priceOutPerMtok":"3")", "invalid type: string \"3\", expected f64 at key `priceOutPerMtok`"},
  };
  for (const auto& r : rows) {
    // The three required fields are fixed here, so an error can come only from the spliced
    // fragment. For a list, the message names the bad element but gives the key of the whole list.
    auto got = deserialize_settings(json::parse(std::string(R"({"baseUrl":"u","apiKey":"k","model":"m",)") + r.extra + "}"));
    if (r.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << r.extra << ": " << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << r.extra;
      EXPECT_EQ(got.error(), r.error);
    }
  }
  EXPECT_EQ(deserialize_settings(json::parse(R"({"apiKey":"k","model":"m"})")).error(), "missing field `baseUrl`");
  EXPECT_EQ(deserialize_settings(json::parse(R"({"baseUrl":"u","model":"m"})")).error(), "missing field `apiKey`");
  EXPECT_FALSE(deserialize_settings(json::array()).has_value());
}

TEST(SettingsRecord, WriterOrderAndNulls) {
  Settings s;
  // Whole strings moved in: g++ 12 at -O3 warns falsely on short literals assigned here.
  s.base_url = std::string("https://x");
  s.api_key = std::string("k");
  s.model = std::string("m");
  // JSON has no NaN, so it is written as null, the same as the context window that was left unset.
  s.price_in_per_mtok = std::nan("");
  s.price_out_per_mtok = 2.5;
  s.extra_roots = {"/a"};
  EXPECT_EQ(serialize_settings(s).dump(),
            R"({"baseUrl":"https://x","apiKey":"k","model":"m","backend":"native","provider":"","priceInPerMtok":null,)"
            R"("priceOutPerMtok":2.5,"contextWindow":null,"apiFormat":"anthropic","theme":"dark","extraRoots":["/a"],)"
            R"("autoApprove":true,"permissionMode":""})");
}

class SaveSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    choose_data_root();
    fs::remove_all(app_data_dir());
    fs::remove_all(claude_home_dir());
    // The guard's root list lives in the process, not in the removed folders, so it has to be
    // emptied separately.
    refresh_extra_roots(std::vector<std::string>{});
  }
  // The defaults form a record that saves without error, so a test overrides just the field it is
  // about. The extra roots stay empty and not given.
  static Settings record(std::string base = "https://api.example.test/", std::string key = "sk-1",
                         std::string model = "m-1") {
    Settings s;
    s.base_url = std::move(base);
    s.api_key = std::move(key);
    s.model = std::move(model);
    return s;
  }
  static json stored() { return json::parse(test::read_file_or_empty(config_file_path())); }
};

TEST_F(SaveSettings, ChecksStopAtTheFirstFailureAndTouchNothing) {
  struct Row {
    Settings s;
    const char* error;
  } rows[] = {
      {record("", ""), "API Base URL 不能为空"},
      {record(" \u3000 "), "API Base URL 不能为空"},
      {record("https://x", "  "), "API Key 不能为空"},
      {record("https://x", "k", " "), "默认模型名不能为空"},
      {record("HTTPS://x"), "API Base URL 必须以 http:// 或 https:// 开头"},
      {record("ftp://x"), "API Base URL 必须以 http:// 或 https:// 开头"},
  };
  for (const auto& r : rows) {
    auto got = save_settings_to_disk(r.s);
    ASSERT_FALSE(got.has_value()) << r.error;
    EXPECT_EQ(got.error(), r.error);
  }
  // Neither folder exists after six refusals, so the checks have to come before any folder is
  // created.
  EXPECT_FALSE(fs::exists(app_data_dir()));
  EXPECT_FALSE(fs::exists(claude_home_dir()));
  // Only the prefix is checked, so a bare scheme is accepted.
  EXPECT_TRUE(save_settings_to_disk(record("http://")).has_value());
}

TEST_F(SaveSettings, NormalisesEveryFieldAndStoresThePlainKeyNowhere) {
  Settings in = record(" \thttps://api.example.test/v1/ ", "  sk-secret-value ", " model-x ");
  in.backend = "cli";  // no CLI beside the test binary
  in.provider = " zhipu ";
  // A negative price becomes unset, but zero is a real price and is kept as 0.0. A context window
  // of zero, in contrast, becomes unset.
  in.price_in_per_mtok = -1;
  in.price_out_per_mtok = 0;
  in.context_window = 0;
  in.api_format = " OpenAI ";
  in.theme = "Light";
  in.permission_mode = "  FULL ";
  // Contradicts the "full" mode above on purpose: the mode wins and auto_approve comes back true.
  in.auto_approve = false;
  auto out = save_settings_to_disk(in);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->base_url, "https://api.example.test/v1/");
  EXPECT_EQ(out->api_key, "sk-secret-value");
  EXPECT_EQ(out->model, "model-x");
  EXPECT_EQ(out->backend, "native");
  EXPECT_EQ(out->provider, "zhipu");
  EXPECT_FALSE(out->price_in_per_mtok);
  EXPECT_EQ(out->price_out_per_mtok, 0.0);
  EXPECT_FALSE(out->context_window);
  EXPECT_EQ(out->api_format, "openai");
  EXPECT_EQ(out->theme, "light");
  EXPECT_EQ(out->permission_mode, "full");
  EXPECT_TRUE(out->auto_approve);

  const std::string text = test::read_file_or_empty(config_file_path());
  EXPECT_EQ(text.find("sk-secret-value"), std::string::npos);
  // The plain json type sorts its keys, which would hide the order in which they were written.
  auto ordered = parse_json_strict_ordered(text);
  ASSERT_TRUE(ordered.has_value());
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "api_key_enc", "model", "backend", "provider",
                                            "price_in_per_mtok", "price_out_per_mtok", "context_window",
                                            "api_format", "theme", "extra_roots", "auto_approve",
                                            "permission_mode"}));
  EXPECT_TRUE((*ordered)["api_key_enc"].get<std::string>().starts_with("dpapi1:"));
  // The file has to be byte for byte what dump_pretty makes of its own content.
  EXPECT_EQ(text, dump_pretty(*ordered));
  struct stat st {};
  ASSERT_EQ(::stat(config_file_path().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = load_settings_from_disk();
  // The outer level says that loading worked, the inner one that settings were found.
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  // Equality with the returned record covers the API key too, so opening the sealed value must
  // give back the trimmed key.
  EXPECT_EQ(**loaded, *out);
}

TEST_F(SaveSettings, BoundsAndPermissionFallbacks) {
  Settings a = record();
  // The largest window accepted; 2,000,001 below is dropped to unset without failing the save.
  a.context_window = 2'000'000;
  a.permission_mode = "";
  EXPECT_EQ(save_settings_to_disk(a)->context_window, 2'000'000u);
  // With no mode given, auto_approve decides: its default of true gives "full", and false further
  // down gives "standard".
  EXPECT_EQ(save_settings_to_disk(a)->permission_mode, "full");
  a.context_window = 2'000'001;
  a.auto_approve = false;
  auto b = save_settings_to_disk(a);
  EXPECT_FALSE(b->context_window);
  EXPECT_EQ(b->permission_mode, "standard");
  EXPECT_FALSE(b->auto_approve);
  a.backend = "CLI";
  EXPECT_EQ(save_settings_to_disk(a)->backend, "native");
}

TEST_F(SaveSettings, GatewayPinsTheModelEvenWhenNoneWasTyped) {
  // An empty model is refused for other addresses, as tested above, so for this one the fixed name
  // has to take its place before that check can fail.
  auto out = save_settings_to_disk(record("https://api.velmo.dev/velmo-api/", "k", ""));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->model, "deepseek-v4-1-flash-261017");
}

TEST_F(SaveSettings, ExtraRootsKeptWhenAbsentClearedWhenGivenEmpty) {
  // Canonical paths let the saved list be compared with the input as plain text.
  const fs::path base = fs::canonical(test::fresh_dir("roots"));
  fs::create_directories(base / "a");
  fs::create_directories(base / "b");
  Settings s = record();
  s.extra_roots = {(base / "a").string(), (base / "b").string()};
  s.extra_roots_given = true;
  ASSERT_TRUE(save_settings_to_disk(s).has_value());

  // The connect screen saves without the list: the stored folders stay.
  auto kept = save_settings_to_disk(record());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->extra_roots, s.extra_roots);
  EXPECT_EQ(stored()["extra_roots"], json(s.extra_roots));

  // An explicit list that normalises to nothing revokes the grant.
  Settings cleared = record();
  // Neither entry survives, one being relative and the other not existing. The flag then makes the
  // empty result replace the stored list, where record() alone would have kept it.
  cleared.extra_roots = {"relative/path", (base / "missing").string()};
  cleared.extra_roots_given = true;
  auto c = save_settings_to_disk(cleared);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->extra_roots.empty());
  EXPECT_EQ(stored()["extra_roots"], json::array());
}

TEST_F(SaveSettings, GuardFollowsEverySaveWithoutARestart) {
  const fs::path base = fs::canonical(test::fresh_dir("guard"));
  const fs::path ws = base / "ws";
  fs::create_directories(ws);
  fs::create_directories(base / "one");
  fs::create_directories(base / "two");
  Settings s = record();
  // extra_roots_given is left unset here and the list still takes effect, so the flag matters only
  // when the list is empty.
  s.extra_roots = {(base / "one").string()};
  ASSERT_TRUE(save_settings_to_disk(s).has_value());
  // The file f.txt is not there; the guard judges where a path lies, not whether it exists.
  EXPECT_TRUE(resolve_tool_path(ws, (base / "one/f.txt").string()).has_value());
  s.extra_roots = {(base / "two").string()};
  ASSERT_TRUE(save_settings_to_disk(s).has_value());
  EXPECT_FALSE(resolve_tool_path(ws, (base / "one/f.txt").string()).has_value());
  EXPECT_TRUE(resolve_tool_path(ws, (base / "two/f.txt").string()).has_value());
  // The list read from disk and the one the guard uses must not drift apart after a save.
  EXPECT_EQ(load_extra_roots(), cached_extra_roots());
}

TEST_F(SaveSettings, DropsUnknownKeysAndBacksUpFirst) {
  fs::create_directories(app_data_dir());
  const std::string before = R"({"base_url":"https://x","api_key_enc":"","model":"m","allow_image_edit":true})";
  test::write_file(config_file_path(), before);
  ASSERT_TRUE(save_settings_to_disk(record()).has_value());
  EXPECT_FALSE(stored().contains("allow_image_edit"));
  bool found = false;
  // The backup is recognised by its suffix and must hold the old text, so the copy has to be taken
  // before the config is rewritten.
  for (auto& e : fs::directory_iterator(app_data_dir()))
    if (e.path().filename().string().ends_with(".bak")) found = test::read_file_or_empty(e.path()) == before;
  EXPECT_TRUE(found);
}

TEST_F(SaveSettings, RefusedProtectionLeavesTheFileAndABackup) {
  fs::create_directories(app_data_dir());
  const std::string before = R"({"base_url":"https://x","api_key_enc":"","model":"m"})";
  test::write_file(config_file_path(), before);
  NotPermittedBox box;
  auto r = save_settings_to_disk(record(), box);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "系统加密失败：Operation not permitted (os error 1)");
  EXPECT_EQ(test::read_file_or_empty(config_file_path()), before);
  int backups = 0;
  for (auto& e : fs::directory_iterator(app_data_dir())) backups += e.path().filename().string().ends_with(".bak");
  // The backup exists although sealing failed, so it is made before the key is sealed. Nothing
  // after that step ran: the config is unchanged and settings.json was not written.
  EXPECT_EQ(backups, 1);
  EXPECT_FALSE(fs::exists(claude_home_dir() / "settings.json"));
}

TEST_F(SaveSettings, WriteFailuresNameTheirStep) {
  // A file where the folder should be.
  fs::create_directories(data_root_or_dot());
  test::write_file(app_data_dir(), "x");
  auto r = save_settings_to_disk(record());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("创建配置目录失败：")) << r.error();
  // With the file still in the way, the next save would stop at the folder step again and never
  // reach the write.
  fs::remove(app_data_dir());
  // A non-empty folder where the file should be: the rename fails.
  fs::create_directories(config_file_path() / "inner");
  r = save_settings_to_disk(record());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("写入配置失败：")) << r.error();
}

TEST_F(SaveSettings, CliFileFailureIsReportedAfterTheConfigAndTheGuardMoved) {
  const fs::path base = fs::canonical(test::fresh_dir("cli-fail"));
  fs::create_directories(base / "root");
  fs::create_directories(claude_home_dir() / "settings.json");  // a folder: its backup copy cannot be made
  Settings s = record();
  s.extra_roots = {(base / "root").string()};
  auto r = save_settings_to_disk(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("备份配置失败（")) << r.error();
  EXPECT_TRUE(r.error().ends_with("）：已中止保存以免丢失原配置")) << r.error();
  // An error from save_settings_to_disk does not mean nothing was saved. The config already holds
  // the new model and the guard already allows the new root, so a caller must not assume the old
  // settings still apply.
  EXPECT_EQ(stored()["model"], "m-1");
  EXPECT_EQ(cached_extra_roots(), (std::vector<fs::path>{base / "root"}));
}

TEST_F(SaveSettings, ConcurrentSavesAndLoadsStayConsistent) {
  std::vector<std::thread> threads;
  std::atomic<int> load_failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Each of the 30 saves writes a different model, such as "m-2-4", so files from two
        // different saves can be told apart. A failed ASSERT ends only this thread's lambda, and
        // the test still reaches the join.
        ASSERT_TRUE(save_settings_to_disk(record("https://x.test", "k", fmt::format("m-{}-{}", t, i))).has_value());
        auto l = load_settings_from_disk();
        // A load that finds no settings counts as a failure too, so a reader must not catch the
        // config missing or half written during a save.
        if (!l || !*l) ++load_failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_failures.load(), 0);
  // Each save wrote both files under one lock, so the last writer's model is in both.
  auto cli = json::parse(test::read_file_or_empty(claude_home_dir() / "settings.json"));
  EXPECT_EQ(cli["model"], stored()["model"]);
  // A leftover temporary file would mean that some save did not finish its replacement.
  EXPECT_FALSE(fs::exists(claude_home_dir() / "settings.json.tmp"));
}

}  // namespace
}  // namespace velmo
