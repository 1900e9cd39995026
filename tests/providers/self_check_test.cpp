// The self-check and the repair over the real settings files of a private data root, with sparse
// stand-in CLI executables and a loopback endpoint.
#include "providers/self_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/config.h"
#include "core/data_root.h"
#include "core/settings.h"
#include "fakes/http_fixture.h"
#include "support/test_env.h"

namespace velmo::providers {
namespace {

namespace fs = std::filesystem;
using fakes::HttpFixture;
using fakes::ScriptedResponse;

// These texts are compared in full, so a wording change in the self-check has to be repeated here.
// kValid has a second role in the verdict table, where it marks the row expected to set config_ok.
constexpr const char* kNotConfigured = "客户端尚未配置，请先完成「设置」";
constexpr const char* kBroken = "客户端配置已损坏（非法 JSON），可一键修复或重新设置";
constexpr const char* kMissing = "客户端配置缺少必要字段（端点/密钥/模型），可一键修复或重新设置";
constexpr const char* kValid = "客户端配置有效（端点、密钥、模型齐全）";
constexpr const char* kNoCli = "本版本不含内置 CLI（自研 agent 后端，不依赖第三方组件）";

// The tests call this after SetUp has chosen the data root, so the path is worked out then and not
// during static initialisation.
fs::path cli_settings_file() { return claude_home_dir() / "settings.json"; }

class SelfCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root comes first because the two removals below ask for their folders afterwards.
    // Deleting both makes every test start unconfigured, whatever an earlier one saved.
    choose_data_root();
    fs::remove_all(app_data_dir());
    fs::remove_all(claude_home_dir());
  }

  // Saves application settings whose endpoint is `base_url` (this also writes the CLI's file).
  static void save_app_settings(const std::string& base_url) {
    Settings s;
    s.base_url = base_url;
    s.api_key = "sk-self";
    s.model = "m-self";
    auto saved = save_settings_to_disk(s);
    // A failed ASSERT returns from this helper and not from the calling test, which runs on with
    // the failure recorded.
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  // Fixes the CLI part of the report, so tests using it depend on the settings files and the
  // endpoint alone.
  static SelfCheckOptions no_cli() {
    SelfCheckOptions o;
    o.cli_present = false;
    return o;
  }
};

TEST_F(SelfCheck, NothingConfiguredAnswersTheFreshReport) {
  const SelfCheckReport r = collect_self_check(no_cli());
  // Comparing the dumped text pins member names and their order as well as the values.
  EXPECT_EQ(r.to_json().dump(),
            std::string(R"({"config_ok":false,"config_msg":")") + kNotConfigured +
                R"(","config_repairable":false,"cli_ok":true,"cli_msg":")" + kNoCli +
                R"(","gateway_ok":false,"gateway_msg":"尚未配置端点，无法检测网关","gateway_hint":"完成设置后将自动检测",)"
                R"("has_app_settings":false,"base_url":""})");
}

TEST_F(SelfCheck, SettingsFileVerdicts) {
  struct Row {
    const char* name;
    std::string text;
    const char* msg;
  };
  // Text that parses but has the wrong shape gets kMissing, even a bare 42; text that does not
  // parse gets kBroken, including a complete object followed by " x". Bytes that are not UTF-8 are
  // reported as a read failure instead. The extra "x" member in the first row shows that unknown
  // members do no harm.
  const std::vector<Row> rows = {
      {"valid", R"({"env":{"ANTHROPIC_BASE_URL":"https://h","ANTHROPIC_AUTH_TOKEN":"k"},"model":"m","x":1})", kValid},
      {"empty_model", R"({"env":{"ANTHROPIC_BASE_URL":"https://h","ANTHROPIC_AUTH_TOKEN":"k"},"model":""})", kMissing},
      {"model_not_string", R"({"env":{"ANTHROPIC_BASE_URL":"https://h","ANTHROPIC_AUTH_TOKEN":"k"},"model":5})", kMissing},
      {"token_missing", R"({"env":{"ANTHROPIC_BASE_URL":"https://h"},"model":"m"})", kMissing},
      {"model_inside_env", R"({"env":{"ANTHROPIC_BASE_URL":"https://h","ANTHROPIC_AUTH_TOKEN":"k","model":"m"}})", kMissing},
      {"key_case", R"({"env":{"anthropic_base_url":"https://h","ANTHROPIC_AUTH_TOKEN":"k"},"model":"m"})", kMissing},
      {"env_not_object", R"({"env":"x","model":"m"})", kMissing},
      {"array", R"([{"env":{"ANTHROPIC_BASE_URL":"https://h","ANTHROPIC_AUTH_TOKEN":"k"},"model":"m"}])", kMissing},
      {"number", "42", kMissing},
      {"not_json", R"({"env":{)", kBroken},
      {"trailing", R"({"model":"m"} x)", kBroken},
      {"empty", "", kBroken},
      {"not_utf8", "{\"model\":\"\xff\"}", "读取客户端配置失败：stream did not contain valid UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::write_file(cli_settings_file(), row.text);
    const SelfCheckReport r = collect_self_check(no_cli());
    EXPECT_EQ(r.config_msg, row.msg);
    // The string_view makes this a comparison of characters; two const char* operands would
    // compare addresses.
    EXPECT_EQ(r.config_ok, std::string_view(row.msg) == kValid);
    EXPECT_FALSE(r.config_repairable);  // no application settings
  }
  // An entry that cannot be read as a file.
  fs::remove(cli_settings_file());
  // A directory at the file's path exists but yields no text. It stays empty, so the plain
  // fs::remove below can delete it.
  fs::create_directories(cli_settings_file());
  const SelfCheckReport dir = collect_self_check(no_cli());
  EXPECT_FALSE(dir.config_ok);
  EXPECT_TRUE(dir.config_msg.starts_with("读取客户端配置失败：")) << dir.config_msg;
  // A pipe in its place is refused instead of waiting for a writer forever.
  fs::remove(cli_settings_file());
  // mkfifo fails if the path already exists, hence the removal just before it.
  ASSERT_EQ(::mkfifo(cli_settings_file().c_str(), 0600), 0);
  const SelfCheckReport fifo = collect_self_check(no_cli());
  EXPECT_FALSE(fifo.config_ok);
  EXPECT_TRUE(fifo.config_msg.starts_with("读取客户端配置失败：")) << fifo.config_msg;
}

TEST_F(SelfCheck, MissingFieldsWithAppSettingsAreRepairableAndTheEndpointIsPinged) {
  HttpFixture ep;
  ep.set_fallback(ScriptedResponse::text(404, "no root here"));  // any answer counts
  save_app_settings(ep.base_url());
  // Written after the save, because saving also writes this file and would replace the empty model
  // with a valid one.
  test::write_file(cli_settings_file(),
                   R"({"env":{"ANTHROPIC_BASE_URL":"https://h","ANTHROPIC_AUTH_TOKEN":"k"},"model":""})");
  const SelfCheckReport r = collect_self_check(no_cli());
  EXPECT_EQ(r.config_msg, kMissing);
  EXPECT_TRUE(r.has_app_settings);
  EXPECT_TRUE(r.config_repairable);
  EXPECT_EQ(r.base_url, ep.base_url());
  EXPECT_TRUE(r.gateway_ok);
  // The elapsed time between the two checked ends varies from run to run.
  EXPECT_TRUE(r.gateway_msg.starts_with(ep.base_url() + " 可达（")) << r.gateway_msg;
  EXPECT_TRUE(r.gateway_msg.ends_with("ms）")) << r.gateway_msg;
  EXPECT_EQ(r.gateway_hint, "");
  ASSERT_GE(ep.request_count(), 1u);
  EXPECT_EQ(ep.requests().back().method, "GET");
  // The ping goes out without the saved key.
  EXPECT_EQ(ep.requests().back().header_count("authorization"), 0u);
}

TEST_F(SelfCheck, AnUnreachableEndpointNamesTheAddressAndGivesThePingText) {
  std::string refused;
  {
    // Leaving the inner scope destroys the fixture, so the address was real a moment ago but
    // nobody answers there now.
    HttpFixture gone;
    refused = gone.base_url();
  }
  save_app_settings(refused);
  const SelfCheckReport r = collect_self_check(no_cli());
  EXPECT_TRUE(r.config_ok);  // the save wrote the CLI's file too
  // Saved settings alone do not make a configuration repairable; it must also have failed its
  // check.
  EXPECT_FALSE(r.config_repairable);
  EXPECT_FALSE(r.gateway_ok);
  EXPECT_EQ(r.gateway_msg, "无法访问 " + refused);
  EXPECT_EQ(r.gateway_hint, "无法建立连接：检查地址拼写、端口、防火墙");
}

TEST_F(SelfCheck, ABrokenConfigFileCountsAsNoAppSettings) {
  test::write_file(config_file_path(), "{ not json");
  const SelfCheckReport r = collect_self_check(no_cli());
  EXPECT_FALSE(r.has_app_settings);
  EXPECT_FALSE(r.config_repairable);
  EXPECT_EQ(r.base_url, "");
  EXPECT_EQ(r.gateway_msg, "尚未配置端点，无法检测网关");
}

TEST_F(SelfCheck, BundledCliSizeRule) {
  const fs::path dir = test::fresh_dir("cli");
  SelfCheckOptions opts;
  opts.cli_present = true;
  opts.exe_dir = dir;

  // The folder is still empty, which gives the "not found" text rather than the size text.
  const SelfCheckReport none = collect_self_check(opts);
  EXPECT_FALSE(none.cli_ok);
  EXPECT_EQ(none.cli_msg, "找不到内置 CLI（claude），请重新安装客户端或重新构建");

  // Sparse stand-ins: one byte short of 10 MiB, then exactly 10 MiB.
  const fs::path exe = dir / "claude";
  test::write_file(exe, "");
  // The size is what counts, not the content. 10,485,759 bytes would round to 10.0 MB, so the
  // message gives the exact byte count.
  fs::resize_file(exe, 10'485'759);
  const SelfCheckReport small = collect_self_check(opts);
  EXPECT_FALSE(small.cli_ok);
  EXPECT_EQ(small.cli_msg, "CLI 文件异常（仅 10485759 字节），请重新安装客户端");

  fs::resize_file(exe, 10'485'760);
  const SelfCheckReport exact = collect_self_check(opts);
  EXPECT_TRUE(exact.cli_ok);
  // The limit itself passes: 10 × 1,048,576 = 10,485,760.
  EXPECT_EQ(exact.cli_msg, "内置 CLI 完整（原生二进制 10.0 MB）");

  // The target-triple name is found as well; sizes show one decimal.
  fs::remove(exe);
  const fs::path triple = dir / "claude-x86_64-unknown-linux-gnu";
  test::write_file(triple, "");
  // 160,642,252 / 1,048,576 is about 153.2; dividing by a million would show 160.6.
  fs::resize_file(triple, 160'642'252);  // 153.2 MiB
  EXPECT_EQ(collect_self_check(opts).cli_msg, "内置 CLI 完整（原生二进制 153.2 MB）");

  // A link to nothing is found but has no size: it counts as 0 bytes.
  fs::remove(triple);
  // fs::exists follows links and would say no here, yet the expected text is the one for a damaged
  // file, not for a missing one.
  fs::create_symlink(dir / "missing-target", exe);
  EXPECT_EQ(collect_self_check(opts).cli_msg, "CLI 文件异常（仅 0 字节），请重新安装客户端");

  // Without the CLI in this installation nothing is looked for.
  opts.cli_present = false;
  const SelfCheckReport flavour = collect_self_check(opts);
  EXPECT_TRUE(flavour.cli_ok);
  EXPECT_EQ(flavour.cli_msg, kNoCli);
}

TEST_F(SelfCheck, TheProcessWideFlagDecidesByDefault) {
  // No CLI lies beside the test executable, so this process is the flavour without it.
  const SelfCheckReport r = collect_self_check(SelfCheckOptions{});
  EXPECT_TRUE(r.cli_ok);
  EXPECT_EQ(r.cli_msg, kNoCli);
}

TEST_F(SelfCheck, RepairTurnsADamagedSettingsFileIntoOneThatPasses) {
  HttpFixture ep;
  ep.set_fallback(ScriptedResponse::text(200, "hi"));
  save_app_settings(ep.base_url());
  // Unparsable text, a wrong root type, and a proper object with empty values. The one with
  // permissions must stay last, because the check after the loop reads the file that its repair
  // leaves behind.
  for (const char* damage : {"{\"env\": {", "[]", R"({"env":{},"model":"","permissions":{"allow":["Read"]}})"}) {
    SCOPED_TRACE(damage);
    test::write_file(cli_settings_file(), damage);
    // Confirms that the damage is noticed, so the pass below is owed to the repair.
    ASSERT_FALSE(collect_self_check(no_cli()).config_ok);
    const SelfCheckReport r = repair_config(no_cli());
    EXPECT_TRUE(r.config_ok);
    EXPECT_EQ(r.config_msg, kValid);
    EXPECT_FALSE(r.config_repairable);
    EXPECT_TRUE(r.gateway_ok);
    const Json cli = Json::parse(test::read_file_or_empty(cli_settings_file()));
    EXPECT_EQ(cli["env"]["ANTHROPIC_BASE_URL"], ep.base_url());
    EXPECT_EQ(cli["env"]["ANTHROPIC_AUTH_TOKEN"], "sk-self");
    EXPECT_EQ(cli["model"], "m-self");
  }
  // Members the CLI keeps for itself survive the repair.
  const Json cli = Json::parse(test::read_file_or_empty(cli_settings_file()));
  EXPECT_EQ(cli["permissions"]["allow"][0], "Read");
}

TEST_F(SelfCheck, RepairWithoutAppSettingsWritesNothing) {
  const SelfCheckReport repaired = repair_config(no_cli());
  // With nothing to repair from, the answer equals a plain self-check.
  EXPECT_EQ(repaired.to_json(), collect_self_check(no_cli()).to_json());
  EXPECT_FALSE(fs::exists(cli_settings_file()));
  // Not even the folder is created, neither by the repair nor by the check.
  EXPECT_FALSE(fs::exists(claude_home_dir()));
}

TEST_F(SelfCheck, AFailedRepairIsLoggedAndTheReportStillAnswers) {
  save_app_settings("http://127.0.0.1:9/");
  // The CLI's folder cannot be made: a plain file stands in its place.
  fs::remove_all(claude_home_dir());
  // A file in the folder's place blocks its creation even for root, which permission bits would
  // not. It goes in after the save, which needs the folder itself.
  test::write_file(claude_home_dir(), "not a folder");
  ::testing::internal::CaptureStderr();
  SelfCheckOptions opts = no_cli();
  // Bounds the wait for the endpoint, whose result this test does not assert.
  opts.ping_timeout_ms = 2000;
  const SelfCheckReport r = repair_config(opts);
  // Ends the capture before the expectations, so their own failure output is not swallowed.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[repair_config] 修复失败：")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_FALSE(r.config_ok);
  // The application settings are intact, so the repair can be tried again.
  EXPECT_TRUE(r.config_repairable);
}

}  // namespace
}  // namespace velmo::providers
