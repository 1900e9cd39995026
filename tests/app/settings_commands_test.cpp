/*
 * Calls the settings commands and checks both their answers and what they leave on disk. The first
 * fixture empties the application's and the client's folders around each test, so that loads,
 * saves, damaged files and files replaced by a pipe start from nothing. A second fixture puts a
 * recording script in place of the system's link opener. Most tests call the command functions
 * directly; the pipe cases go through the command table, because there the question is whether the
 * command thread gets stuck.
 */
#include "app/commands/settings_commands.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "app/task_pool.h"
#include "app_test_support.h"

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
  // The folders are emptied here as well as afterwards, since other tests of the program use the
  // same data root. The extra roots are reset apart from the files.
  void SetUp() override {
    choose_data_root();
    fs::remove_all(app_data_dir());
    fs::remove_all(claude_home_dir());
    refresh_extra_roots(std::vector<std::string>{});
  }
  // The data root is shared by the whole test program: what a save wrote goes with the test.
  void TearDown() override {
    fs::remove_all(app_data_dir());
    fs::remove_all(claude_home_dir());
  }
};

// Having no settings is an answer and not an error, and looking for them must not create the file.
TEST_F(SettingsCommands, LoadBeforeAnySaveIsNull) {
  auto r = load_settings_command();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(fs::exists(config_file_path()));
}

TEST_F(SettingsCommands, SaveThenLoadRoundTrips) {
  // The payload differs from what is kept: the address and key carry spaces, `ignored` is unknown,
  // and `autoApprove` is true next to a cautious mode.
  const Json payload = Json::parse(R"({"baseUrl":" https://api.example.test/ ","apiKey":" sk-round ","model":"m",
    "provider":"custom","priceInPerMtok":1.5,"priceOutPerMtok":null,"contextWindow":200000,"apiFormat":"openai",
    "theme":"light","permissionMode":"cautious","autoApprove":true,"ignored":[1]})");
  auto saved = save_settings_command(payload);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // Compared as text, so the order of the members counts too. The spaces and the unknown key are
  // gone, `backend` and `extraRoots` are filled in, and `autoApprove` comes back false; the
  // trailing slash of the address stays.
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
  // The first two payloads fail while the arguments are read, and their texts name the argument
  // and command. The third is well formed and fails on its content, with a plain sentence; address
  // and key are both empty there, and the address is the one named.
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
  // Just the start is compared, as the parser's own words follow it.
  EXPECT_TRUE(r.error().starts_with("配置文件损坏：")) << r.error();
  EXPECT_TRUE(save_settings_command(Json::parse(R"({"baseUrl":"http://x","apiKey":"k","model":"m"})")).has_value());
  EXPECT_TRUE(load_settings_command().has_value());
}

TEST_F(SettingsCommands, PictureSlotsThroughTheCommands) {
  EXPECT_EQ(emoji_state_command()->dump(), R"({"slots":{},"images":{}})");
  EXPECT_EQ(emoji_set_command("boot", "cat", std::nullopt)->dump(), R"({"slots":{"boot":"cat"},"images":{}})");
  // The refused slot must leave the stored state as it was, which the next line reads back.
  EXPECT_EQ(emoji_set_command("nope", std::nullopt, std::nullopt).error(), "未知位置：nope");
  EXPECT_EQ(emoji_state_command()->dump(), R"({"slots":{"boot":"cat"},"images":{}})");
}

TEST_F(SettingsCommands, MoodCheckAnswersDaysAway) {
  auto r = mood_check_command();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE((*r)["daysAway"].is_number_unsigned());
  // Asking twice gives the same record: the first check must not change what the second one says.
  EXPECT_EQ(r->dump(), mood_check_command()->dump());
}

TEST_F(SettingsCommands, BuildFlavorRecord) {
  auto r = build_flavor_command();
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> keys;
  // Collected in the order the record yields them, so a moved member fails the test as well as a
  // missing one.
  for (auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "git_sha", "git_date", "bundled_cli", "name", "tagline", "service_host"}));
  EXPECT_EQ((*r)["version"], "1.52.0");
  EXPECT_EQ((*r)["bundled_cli"], false);  // no coding CLI beside the test binary
  EXPECT_EQ((*r)["name"], "Velmo Diza");
  EXPECT_EQ((*r)["tagline"], "你的 AI 编程搭档");
  EXPECT_EQ((*r)["service_host"], build::kUpdateHost);
  // Either the build knew its commit, shortened to seven characters, or it says so with "unknown".
  const std::string sha = (*r)["git_sha"];
  EXPECT_TRUE(sha == "unknown" || sha.size() == 7) << sha;
}

// `open_external` with a recording stand-in for xdg-open first on PATH.
class OpenExternal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::canonical(test::fresh_dir("open"));
    record = dir / "record.txt";
    // The script appends its argument count and then each argument on a line of its own. A link
    // passed whole gives "1" and the link; one split at a space or `&` would give another record.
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
  // The prefix is 15 characters long, so 4081 letters bring the link to exactly 4096, the longest
  // one accepted; the row with one more letter is refused.
  const std::string at_limit = "https://x.test/" + std::string(4096 - 15, 'a');
  ASSERT_EQ(at_limit.size(), 4096u);
  // The accepted rows show that surrounding white space, the ideographic space included, is
  // trimmed and that shell characters pass through unchanged. The refused ones show that the
  // scheme is matched in lower case and at the very start, so text beginning with an option never
  // reaches the opener.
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
      // Refused rows add nothing here, so a refused link that reached the opener would show up as
      // an extra record.
      expected += "1\n" + std::string(trim_ws(r.url)) + "\n";
    } else {
      ASSERT_FALSE(got.has_value()) << r.url;
      EXPECT_EQ(got.error(), r.error);
    }
  }
  // At 5006 characters this link breaks both rules, and the scheme is the one reported: it is
  // checked before the length.
  const std::string far = "ftp://" + std::string(5000, 'x');
  EXPECT_TRUE(open_external_command(far).error().starts_with("只允许打开 http/https 链接，收到："));
  EXPECT_EQ(test::read_file_or_empty(record), expected);  // one argument per call, exactly the trimmed link
}

TEST_F(OpenExternal, OpenerFailureKeepsTheSentence) {
  test::write_file(dir / "xdg-open", "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(open_external_command("https://x.test").error(), "系统没能打开这个链接（xdg-open 返回 退出码 3）");
}

// A config.json that does not load is set aside by the next save, never overwritten: once damaged
// JSON, once a key this user cannot open. A file that loads is only backed up.
TEST_F(SettingsCommands, SaveSetsAnUnloadableConfigAside) {
  const Json payload = Json::parse(R"({"baseUrl":"https://api.example.test","apiKey":"sk-new","model":"m"})");
  for (const std::string& broken : {std::string(R"({"base_url": )"),
                                   std::string(R"({"base_url":"u","api_key_enc":"dpapi1:AAAA","model":"m"})")}) {
    // Starting each round from an empty folder makes the count of one below belong to this round's
    // file alone.
    fs::remove_all(app_data_dir());
    test::write_file(config_file_path(), broken);
    // Confirms that the file really does not load, since that is the condition for setting it
    // aside.
    ASSERT_FALSE(load_settings_command().has_value());
    auto saved = save_settings_command(payload);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(app_data_dir()))
      if (e.path().filename().string().ends_with(".corrupt")) aside.push_back(e.path().filename().string());
    ASSERT_EQ(aside.size(), 1u) << broken;
    EXPECT_TRUE(aside[0].starts_with("config.json.")) << aside[0];
    // The old bytes are kept unchanged under the new name, so what was in them can still be
    // recovered.
    EXPECT_EQ(test::read_file_or_empty(app_data_dir() / aside[0]), broken);
    EXPECT_EQ((*load_settings_command())["apiKey"], "sk-new");
  }
  // A second save of a file that loads sets nothing more aside.
  ASSERT_TRUE(save_settings_command(payload).has_value());
  size_t corrupt = 0;
  for (const auto& e : fs::directory_iterator(app_data_dir())) corrupt += e.path().extension() == ".corrupt";
  // The one file left is from the last round of the loop; the second save met a file that loads
  // and added none.
  EXPECT_EQ(corrupt, 1u);
}

// A named pipe in place of a settings file: the command answers at once with its read failure and
// the next command is answered too. Were the pipe opened for reading as a file, the command thread
// would wait for a writer forever; the test then plays the writer so that it can end and fail.
struct PipeCase {
  const char* name;
  // A function and not a path, because the cases are built when the tests are registered, before
  // `SetUp` has chosen the data root.
  std::function<fs::path()> file;
  const char* command;
  std::string answer;  // the failure text; empty: the command succeeds
};
// Makes the test framework show the case's name in messages, where it would otherwise print the
// bytes of the struct.
void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

class SettingsFileIsAPipe : public SettingsCommands, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(SettingsFileIsAPipe, CommandAnswersAndTheNextOneToo) {
  const PipeCase& c = GetParam();
  const fs::path pipe = c.file();
  // `SetUp` has just removed this folder, and `mkfifo` does not create missing parents.
  fs::create_directories(pipe.parent_path());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  TaskPool pool;
  App app(pool);
  const Json settings = Json::parse(R"({"baseUrl":"https://api.example.test","apiKey":"sk-x","model":"m"})");
  const Json args = std::string(c.command) == "save_settings" ? Json{{"settings", settings}} : Json::object();

  std::promise<desktop::AnswerResult> got;
  auto answer = got.get_future();
  // The call runs on its own thread so that a command stuck on the pipe costs this test 30 seconds
  // and not the whole run.
  std::thread caller([&] { got.set_value(test::call_command(app, command_table(), c.command, args).get()); });
  const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!answered) {
    // Opening the writing end lets a blocked reader go on, and closing it gives that reader the
    // end of the file. With `O_NONBLOCK` the open fails at once when nobody is reading, where it
    // would otherwise block the test too.
    const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  // Joined before any assertion can leave the test: destroying a thread that is still joinable
  // ends the program.
  caller.join();
  ASSERT_TRUE(answered) << c.command << " waited on the pipe";
  auto r = answer.get();
  if (c.answer.empty()) {
    EXPECT_TRUE(r) << r.error();
  } else {
    EXPECT_EQ(r, desktop::AnswerResult(std::unexpected(c.answer)));
  }
  auto next = test::call_command(app, command_table(), "build_flavor", Json::object());
  // Checked without waiting, so the answer must be there as soon as the call returns.
  EXPECT_TRUE(next.ready()) << "the next command was not answered";
}

// The same save meets the pipe in two places with different outcomes: as the application's own
// file it is replaced, as the client's file it stops the save, because its content cannot be
// backed up first. The last argument turns the case names into test names, which must be unique
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Pipes, SettingsFileIsAPipe,
    ::testing::Values(
        PipeCase{"ConfigLoad", [] { return config_file_path(); }, "load_settings",
                 "读取配置失败：Invalid argument (os error 22)"},
        // The pipe cannot be backed up: the save replaces it with the new file.
        PipeCase{"ConfigSave", [] { return config_file_path(); }, "save_settings", ""},
        PipeCase{"CliSettingsSave", [] { return claude_home_dir() / "settings.json"; }, "save_settings",
                 "备份配置失败（Invalid argument (os error 22)）：已中止保存以免丢失原配置"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmo
