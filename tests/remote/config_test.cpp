/*
 * Exercises how the phone relay's settings are checked, saved, sealed and read back. A test takes
 * a fresh RemoteFixture, saves through remote_config_set or writes the file by hand, and then
 * looks at the result through load_remote_config, relay_status or the raw file text. When a state
 * is passed, a save also replaces the configuration the running loops use, empties the outbox and
 * raises the generation; with a null state only the file is involved. Tests that capture standard
 * output must fetch it before they compare, because the exact log line, or its absence, is part of
 * what they check.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "core/json.h"
#include "remote/config.h"
#include "remote/outbox.h"
#include "remote_test_support.h"

namespace velmo {
namespace {

using test::kMarkerToken;

// One call and its outcome. The error field decides which half of the loop below applies, so
// stored_relay has no effect in a failing row. A token of nullopt means that none was given, which
// differs from giving a blank one.
struct SetCase {
  const char* name;
  bool enabled;
  std::string relay;
  std::optional<std::string> token;
  std::string error;         // empty: succeeds
  std::string stored_relay;  // on success
};

TEST(RemoteConfigSet, ChecksInOrderAndStoresTheTrimmedRelay) {
  const std::string https_text = "中继地址必须用 https://（只有本机地址可以用 http://）";
  const std::string scheme_text = "中继地址要以 http:// 或 https:// 开头";
  const std::string control_text = "中继地址里不能有制表符、换行之类的控制字符";
  const SetCase cases[] = {
      {"disable with an empty relay", false, "", std::nullopt, "", ""},
      {"other scheme while disabling", false, "ftp://x", std::nullopt, scheme_text, ""},
      {"other scheme while enabling", true, "ftp://x", "t", scheme_text, ""},
      {"scheme in capitals", true, "HTTPS://h", "t", scheme_text, ""},
      {"spaces around", true, " https://h/ ", "t", "", "https://h/"},
      {"plain http elsewhere", true, "http://example.com", "t", https_text, ""},
      {"plain http to a look-alike", true, "http://127.0.0.1.example.com/", "t", https_text, ""},
      {"user and password", true, "https://u:p@h", "t", "中继地址里不能带用户名或密码", ""},
      {"plain http to this machine", true, "http://127.0.0.1:8080/relay", "t", "", "http://127.0.0.1:8080/relay"},
      {"plain http to localhost", true, "http://localhost:9", "t", "", "http://localhost:9"},
      {"plain http to [::1]", true, "http://[::1]:9/", "t", "", "http://[::1]:9/"},
      {"tab inside", true, "https://relay.example\t.com/", "t", control_text, ""},
      {"line break inside", true, "https://h/a\r\nX-Injected: 1", "t", control_text, ""},
      {"DEL inside", true, "https://h/\x7f", "t", control_text, ""},
      {"C1 control inside", true, "https://h/\xc2\x85x", "t", control_text, ""},
      {"control while disabling", false, "https://h\nx", std::nullopt, control_text, ""},
      {"enabled without a relay", true, "  ", "t", "开启手机遥控前要先填中继地址", ""},
      {"enabled without any token", true, "https://h", std::nullopt, "开启手机遥控前要先填电脑端令牌", ""},
      {"enabled with a token of spaces", true, "https://h", "  \t", "开启手机遥控前要先填电脑端令牌", ""},
  };
  for (const SetCase& c : cases) {
    test::RemoteFixture fx;
    auto state = fx.state();
    // One event is queued before the save so that the outbox shows what happened: a refused save
    // must leave it at 1, and a successful one must bring it to 0.
    forward_session_event("session-delta", "{}", *state);
    auto r = remote_config_set(state.get(), fx.files, c.enabled, c.relay, c.token);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      // The fixture starts without a settings file, so its absence shows that the checks ran
      // before anything was written.
      EXPECT_FALSE(std::filesystem::exists(fx.files.file)) << c.name;
      EXPECT_EQ(relay_status(state.get(), fx.files).queued, 1u) << c.name << ": the state changed";
      EXPECT_EQ(state->config_generation.load(), 1u) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->relay, c.stored_relay) << c.name;
    EXPECT_EQ(r->enabled, c.enabled) << c.name;
    EXPECT_EQ(r->queued, 0u) << c.name;
    EXPECT_EQ(load_remote_config(fx.files).relay, c.stored_relay) << c.name;
  }
}

TEST(RemoteConfigSet, AStoredTokenIsKeptAndNeverCleared) {
  test::RemoteFixture fx;
  ASSERT_TRUE(remote_config_set(nullptr, fx.files, true, "https://h", std::string(" ") + kMarkerToken + " "));
  EXPECT_EQ(load_remote_config(fx.files).token, kMarkerToken);  // trimmed
  // No token, an empty one and one of spaces all mean keeping what is stored. The relay is changed
  // at the same time, so these are real saves and not calls that do nothing.
  for (const std::optional<std::string>& keep : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>("   ")}) {
    auto r = remote_config_set(nullptr, fx.files, true, "https://h2", keep);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->has_token);
    EXPECT_EQ(load_remote_config(fx.files).token, kMarkerToken);
  }
  // Turning the remote off with an empty relay does not clear the token either, so it can be
  // turned on again later without typing it in.
  ASSERT_TRUE(remote_config_set(nullptr, fx.files, false, "", std::nullopt));
  EXPECT_EQ(load_remote_config(fx.files).token, kMarkerToken);
  ASSERT_TRUE(remote_config_set(nullptr, fx.files, true, "https://h", "new"));
  EXPECT_EQ(load_remote_config(fx.files).token, "new");
}

TEST(RemoteConfigSet, ASaveResetsTheConnectionButKeepsTheLastError) {
  test::RemoteFixture fx;
  auto state = fx.state();
  // These values stand for a connection in use under the old settings. The save must clear online
  // and the cursor, here from 7 back to 0, while the time of the last success and the last error
  // survive.
  state->online = true;
  state->cursor = 7;
  state->last_ok_ms = 123;
  set_relay_error(*state, "old");
  auto r = remote_config_set(state.get(), fx.files, true, "https://h", "t");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->online);
  EXPECT_EQ(r->cursor, 0u);
  EXPECT_EQ(r->last_ok_ms, 123u);
  EXPECT_EQ(r->last_error, "old");
  EXPECT_EQ(state->config_generation.load(), 2u);
  // The outbox carries the generation as well, and it has to move together with the counter in the
  // state: both go from 1 to 2 in one save.
  EXPECT_EQ((*state->outbox.lock())->generation, 2u);
  EXPECT_EQ(relay_config_copy(*state).first.relay, "https://h");
}

TEST(RemoteConfigFile, TheTokenIsSealedInA0600File) {
  test::RemoteFixture fx;
  ASSERT_TRUE(remote_config_set(nullptr, fx.files, true, "https://h", kMarkerToken));
  const std::string text = fx.file_text();
  EXPECT_EQ(text.find(kMarkerToken), std::string::npos);
  auto parsed = parse_json_strict_ordered(text);
  ASSERT_TRUE(parsed);
  // The parser used here keeps the order of the file, so this list checks both which keys are
  // written and their sequence.
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "relay", "token"}));
  EXPECT_TRUE((*parsed)["token"].get<std::string>().starts_with("dpapi1:"));
  // The line break and two spaces before the key pin the indented layout of the file.
  EXPECT_NE(text.find("\n  \"relay\": \"https://h\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(fx.files.file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stored_relay_token(fx.files), std::optional<std::string>(kMarkerToken));
}

TEST(RemoteConfigFile, APlainTokenIsUsedAndSealedAtOnce) {
  test::RemoteFixture fx;
  test::write_file(fx.files.file, std::string(R"({"enabled": true, "relay": "https://h", "token": ")") + kMarkerToken +
                                      "\"}");
  // Sealing a token found in plain text happens silently, so loading must print nothing.
  testing::internal::CaptureStdout();
  RemoteConfig c = load_remote_config(fx.files);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(c.token, kMarkerToken);
  EXPECT_TRUE(c.enabled);
  // The text is read again after the load, since it is the load that rewrites the file. The second
  // load at the end then has to open the sealed form to get the same token.
  const std::string text = fx.file_text();
  EXPECT_EQ(text.find(kMarkerToken), std::string::npos);
  EXPECT_NE(text.find("dpapi1:"), std::string::npos);
  EXPECT_EQ(load_remote_config(fx.files).token, kMarkerToken);
}

TEST(RemoteConfigFile, ATokenSealedUnderAnotherKeyReadsAsEmpty) {
  test::RemoteFixture fx;
  ASSERT_TRUE(remote_config_set(nullptr, fx.files, true, "https://h", kMarkerToken));
  platform::KeyFileSecretBox other(fx.dir / "other" / "secret.key");
  ASSERT_TRUE(other.seal("x", "y"));  // a key of its own
  // The same settings file is paired with a box that has another key, as after copying the file to
  // another machine. Only the token is lost; enabled is still read as true.
  RemoteFiles moved{fx.files.file, &other};
  testing::internal::CaptureStdout();
  RemoteStatus s = relay_status(nullptr, moved);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(s.has_token);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(out,
            "[remote] 解不开存下来的电脑端令牌（多半是配置从别的电脑或别的 Linux 账号拷过来的），按未填处理\n");
  EXPECT_EQ(out.find(kMarkerToken), std::string::npos);
}

TEST(RemoteConfigFile, DamagedFilesReadAsTheDefaultsAndNameOnlyThePlace) {
  struct Case {
    const char* text;
    const char* line;  // empty: nothing printed
    bool enabled;
  };
  const std::string secret = kMarkerToken;
  // Columns count from 1. In the duplicate row, column 27 is the closing quote of the second key.
  // In the wrong type row, column 48 is the closing brace, so that error is placed at the end of
  // the text and not at the value. An unknown key is ignored without a message.
  const Case cases[] = {
      {R"({"enabled": true, "relay": "https://h"})", "", true},
      {R"({"enabled": true, "enabled": false})", "[remote] 配置读不出来（按未开启处理）：duplicate field `enabled` at line 1 column 27\n",
       false},
      {"", "[remote] 配置读不出来（按未开启处理）：EOF while parsing a value at line 1 column 0\n", false},
      {R"({"enabled": "yes", "token": "tok-MARKER-7f3a9c"})",
       "[remote] 配置读不出来（按未开启处理）：invalid type for `enabled`, expected a boolean at line 1 column 48\n", false},
      {R"({"enabled": true, "other": 1})", "", true},
  };
  for (const Case& c : cases) {
    test::RemoteFixture fx;
    test::write_file(fx.files.file, c.text);
    testing::internal::CaptureStdout();
    RemoteStatus s = relay_status(nullptr, fx.files);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.line) << c.text;
    EXPECT_EQ(s.enabled, c.enabled) << c.text;
    EXPECT_FALSE(s.online);
    EXPECT_EQ(s.queued, 0u);
    EXPECT_EQ(out.find(secret), std::string::npos);
  }
  // A file that does not exist also reads as turned off.
  test::RemoteFixture missing;
  EXPECT_FALSE(relay_status(nullptr, missing.files).enabled);
}

TEST(RelayAddress, BaseDropsSpacesAndTrailingSlashes) {
  // A stored relay may end in slashes, and request paths such as /push are appended to this base.
  // The spaces must go first, or the slashes before them would not be at the end.
  EXPECT_EQ(relay_base(" https://h/r// "), "https://h/r");
  EXPECT_EQ(relay_base("https://h"), "https://h");
}

}  // namespace
}  // namespace velmo
