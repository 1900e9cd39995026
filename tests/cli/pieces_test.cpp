// The parts of the CLI sessions that need no child: line cutting, the line and payload texts, the
// state file, the key choice, the terminal's environment and the input queue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "cli/queued_writer.h"
#include "cli/sessions.h"
#include "cli/state_file.h"
#include "cli/stream_pump.h"
#include "cli/terminal.h"
#include "core/data_root.h"
#include "core/json.h"
#include "history/log_store.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Runs one splitter over the chunks in order, so a line cut between two chunks is joined. Text
// left without a line feed comes out of finish(), which gives nothing when there is no such rest.
std::vector<std::string> split(std::initializer_list<std::string_view> chunks) {
  LineSplitter s;
  std::vector<std::string> lines;
  for (auto c : chunks) s.feed(c, [&](std::string l) { lines.push_back(std::move(l)); });
  if (auto last = s.finish()) lines.push_back(*last);
  return lines;
}

TEST(LineSplitter, CutsAtLineFeedsWhateverTheChunking) {
  using V = std::vector<std::string>;
  // The "c" has no line feed and is delivered only by finish().
  EXPECT_EQ(split({"a\nb\r\n", "c"}), (V{"a", "b", "c"}));
  // The carriage return ends one chunk and its line feed opens the next, so the splitter can't
  // decide about a trailing "\r" until it sees what follows.
  EXPECT_EQ(split({"a", "b\r", "\nc\n"}), (V{"ab", "c"}));
  // Empty lines are kept here, and no third one appears after the last line feed.
  EXPECT_EQ(split({"\n\n"}), (V{"", ""}));
  EXPECT_EQ(split({"x\r\r\n"}), (V{"x\r"}));  // only the carriage return before the line feed goes
  // The invalid byte 0xFF becomes U+FFFD, written as EF BF BD. The literal is in two parts because
  // "\xBDb" would be read as one longer hex escape.
  EXPECT_EQ(split({"a\xff", "b\n"}), (V{"a\xEF\xBF\xBD" "b"}));
  // A character cut between two reads stays whole.
  EXPECT_EQ(split({"\xE4\xB8", "\xAD\n"}), (V{"中"}));
}

TEST(ParseJsonValue, StrictWithDepth128) {
  EXPECT_TRUE(parse_json_value(R"({"a":1}  )"));
  // Spaces after the value are fine, but other text makes the whole line fail, so a valid start is
  // never taken alone.
  EXPECT_FALSE(parse_json_value(R"({"a":1} x)"));
  EXPECT_FALSE(parse_json_value("hello"));
  // The depth limit is inclusive: 128 nested arrays parse, 129 do not.
  EXPECT_TRUE(parse_json_value(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(parse_json_value(std::string(129, '[') + std::string(129, ']')));
}

TEST(SessionTexts, EventPayloadAndUserLine) {
  const Json raw = Json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  // The outer members keep a fixed order with "key" first, while "raw" comes out sorted at both
  // levels. The negative time -5 is raised to 0.
  EXPECT_EQ(session_event_payload("k1", 3, "assistant", "", -5, raw),
            R"({"key":"k1","seq":3,"kind":"assistant","sub":"","t_ms":0,"raw":{"a":{"b":3,"y":2},"z":1}})");
  // The line feed inside the text must be escaped, since the real one at the end is what closes
  // the message. U+2028 and the Chinese text pass through unescaped.
  EXPECT_EQ(user_message_line("say \"hi\"\n中文\u2028"),
            "{\"message\":{\"content\":[{\"text\":\"say \\\"hi\\\"\\n中文\u2028\",\"type\":\"text\"}],\"role\":\"user\"},"
            "\"type\":\"user\"}\n");
  EXPECT_EQ(stderr_log_path("/l/session-12.jsonl"), fs::path("/l/session-12.stderr.log"));
}

// One run of the seeding: `before` is the file's text, or nullopt for no file, and `after` is the
// exact text expected. Rows with `corrupt_kept` must not use "{ws}" in `before`, because the kept
// copy is compared with the text as it stands here.
struct SeedCase {
  const char* name;
  std::optional<std::string> before;
  std::string after;  // "{ws}" stands for the workspace path
  bool corrupt_kept;
};

TEST(SeedCliStateFile, KeepsOtherKeysAndSetsTheWorkspaceOnly) {
  const SeedCase cases[] = {
      {"missing", std::nullopt,
       "{\n  \"hasCompletedOnboarding\": true,\n  \"projects\": {\n    \"{ws}\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}",
       false},
      {"extra keys", R"({"zeta":[1],"projects":{"/other":{"x":1},"{ws}":{"allowedTools":["a"]}},"hasCompletedOnboarding":false})",
       "{\n  \"hasCompletedOnboarding\": true,\n  \"projects\": {\n    \"/other\": {\n      \"x\": 1\n    },\n    \"{ws}\": {\n"
       "      \"allowedTools\": [\n        \"a\"\n      ],\n      \"hasTrustDialogAccepted\": true\n    }\n  },\n  \"zeta\": [\n    1\n  ]\n}",
       false},
      {"projects a string", R"({"projects":"x"})",
       "{\n  \"hasCompletedOnboarding\": true,\n  \"projects\": {\n    \"{ws}\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}",
       false},
      {"not JSON", "{not json",
       "{\n  \"hasCompletedOnboarding\": true,\n  \"projects\": {\n    \"{ws}\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}",
       true},
      {"an array", "[1]",
       "{\n  \"hasCompletedOnboarding\": true,\n  \"projects\": {\n    \"{ws}\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}",
       true},
  };
  for (const auto& c : cases) {
    const fs::path home = test::fresh_dir("home");
    const fs::path ws = test::fresh_dir("ws") / "a\\b";  // a backslash is a name character here
    // Puts the path in as JSON string content: it is dumped and the two outer quotes are cut off,
    // so a\b goes in as a\\b. Without the escaping, the backslash would change the expected JSON.
    const auto with_ws = [&](std::string s) {
      for (size_t at; (at = s.find("{ws}")) != std::string::npos;) s.replace(at, 4, dump_compact(Json(ws.string())).substr(1, dump_compact(Json(ws.string())).size() - 2));
      return s;
    };
    const fs::path file = home / ".claude.json";
    ino_t before_inode = 0;
    if (c.before) {
      test::write_file(file, with_ws(*c.before));
      struct stat st {};
      ::stat(file.c_str(), &st);
      before_inode = st.st_ino;
    }
    ASSERT_TRUE(seed_cli_state_file(home, ws)) << c.name;
    EXPECT_EQ(test::read_file_or_empty(file), with_ws(c.after)) << c.name;
    // Checked in both directions: a readable file with a wrongly typed "projects" is repaired
    // without a copy, while text that isn't a JSON object is set aside.
    EXPECT_EQ(fs::exists(home / ".claude.json.corrupt"), c.corrupt_kept) << c.name;
    if (c.corrupt_kept) {
      EXPECT_EQ(test::read_file_or_empty(home / ".claude.json.corrupt"), *c.before) << c.name;
    }
    if (c.before) {
      struct stat st {};
      ::stat(file.c_str(), &st);
      // Writing into the existing file would keep its inode number, so a different number shows
      // that a new file took the name.
      EXPECT_NE(st.st_ino, before_inode) << c.name << ": replaced whole, not rewritten in place";
    }
  }
}

TEST(SeedCliStateFile, AFolderThatCannotBeMadeIsReported) {
  // A regular file stands where a parent folder is needed, so creating "home" below it fails
  // whatever rights the test runs with.
  const fs::path blocker = test::fresh_dir("blk") / "file";
  test::write_file(blocker, "x");
  auto r = seed_cli_state_file(blocker / "home", "/ws");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建目录失败（" + (blocker / "home").string() + "）：")) << r.error();
}

// A pipe in the state file's place is not read (it has no writer); the seeded file replaces it.
TEST(SeedCliStateFile, APipeInTheFilesPlaceIsReplacedWithoutWaiting) {
  const fs::path home = test::fresh_dir("fifo-home");
  ASSERT_EQ(::mkfifo((home / ".claude.json").c_str(), 0600), 0);
  ASSERT_TRUE(seed_cli_state_file(home, "/ws"));
  EXPECT_TRUE(fs::is_regular_file(home / ".claude.json"));
}

TEST(CliSessionKey, SkipsLiveAndLoggedKeys) {
  CliSessionMap live;
  // An empty entry is enough, since the choice is tested on the map's keys.
  live["1000"] = CliSession{};
  EXPECT_EQ(choose_cli_session_key(live, 999), "999");
  EXPECT_EQ(choose_cli_session_key(live, 1000), "1001");
  // A clock before the epoch must not give a key with a minus sign, so -7 becomes 0.
  EXPECT_EQ(choose_cli_session_key(live, -7), "0");
  fs::create_directories(bucket_dir("archived"));
  test::write_file(bucket_dir("archived") / session_log_file_name("1001"), "{}\n");
  test::write_file(session_log_path("1002"), "{}\n");
  // Three obstacles in a row: 1000 is live, 1001 has an archived log and 1002 has a log in the
  // usual place, which leaves 1003.
  EXPECT_EQ(choose_cli_session_key(live, 1000), "1003");
}

// Returns the last value when a name occurs more than once, so a later pair counts as overriding
// an earlier one. An absent name gives nullopt, which differs from an empty value.
std::optional<std::string> value_of(const platform::EnvPairs& env, const std::string& name) {
  std::optional<std::string> v;
  for (const auto& [n, value] : env)
    if (n == name) v = value;
  return v;
}

TEST(TerminalEnv, SuiteEnvironmentThenManagedThenSuitePairs) {
  const fs::path suite = test::fresh_dir("suite") / "suite.json";
  test::write_file(suite, R"({"environment":{
      "system":{"PATH":"/sys/bin","USERNAME":"sysuser","Foo":"sys","N":5},
      "user":{"PATH":"/user/bin","foo":"user","TERM":"vt100x"}}})");
  CliSettings s{"http://127.0.0.1:1", "sk-secret", "m1"};
  const auto env = terminal_env(suite, true, s, "/home/c", {});
  // PATH is the one name here whose two values are joined, the system's part first.
  EXPECT_EQ(value_of(env, "PATH"), "/sys/bin:/user/bin");
  EXPECT_EQ(value_of(env, "USERNAME"), std::nullopt);
  EXPECT_EQ(value_of(env, "Foo"), "sys");  // names are exact-case
  EXPECT_EQ(value_of(env, "foo"), "user");
  // A value that isn't a string, here the number 5, is left out and not turned into text.
  EXPECT_EQ(value_of(env, "N"), std::nullopt);
  EXPECT_EQ(value_of(env, "TERM"), "vt100x");
  EXPECT_EQ(value_of(env, "CLAUDE_CONFIG_DIR"), "/home/c");
  EXPECT_EQ(value_of(env, "ANTHROPIC_AUTH_TOKEN"), "sk-secret");
  EXPECT_EQ(value_of(env, "DISABLE_AUTOUPDATER"), "1");

  // Native: none of the managed four; the suite's PATH replaces the one built before; no file at all.
  const auto native = terminal_env(std::nullopt, false, s, "/home/c", {{"PATH", "/suite:/x"}});
  // The pairs passed in last win over the PATH built before them.
  EXPECT_EQ(value_of(native, "PATH"), "/suite:/x");
  for (const char* name : {"CLAUDE_CONFIG_DIR", "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL"})
    EXPECT_EQ(value_of(native, name), std::nullopt) << name;
  EXPECT_EQ(value_of(native, "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), "1");
}

TEST(QueuedWriter, NeverBlocksAndKeepsOrder) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  QueuedWriter w(p[1]);
  // Far more than a pipe holds: every send returns at once, the rest waits in the queue.
  std::string expected;
  // 200 chunks of 4096 bytes make 819,200 bytes, and nothing is read until all are sent. A
  // blocking write would hang this loop.
  for (int i = 0; i < 200; ++i) {
    std::string chunk(4096, static_cast<char>('a' + i % 26));
    expected += chunk;
    ASSERT_TRUE(w.send(chunk));
  }
  EXPECT_GT(w.queued(), 0u);
  std::string got;
  char buf[65536];
  while (got.size() < expected.size()) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, expected);
  ::close(p[0]);
  // No reader left: the next send fails (and the process lives on).
  auto r = w.send("x");
  // The first send after the reader has gone may only be queued, so the failure is allowed to show
  // up in a later one.
  for (int i = 0; r && i < 1000; ++i) r = w.send("x");
  ASSERT_FALSE(r);
  // Error 32 is EPIPE on Linux. Getting it as a result also shows that SIGPIPE did not end the
  // process.
  EXPECT_NE(r.error().find("os error 32"), std::string::npos) << r.error();
}

TEST(QueuedWriter, DropsWhatExceedsTheCap) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  const int cap_fd = p[1];
  QueuedWriter w(cap_fd, 10000);
  // A send that goes over the cap still reports success, although part of its bytes is dropped.
  ASSERT_TRUE(w.send(std::string(100000, 'z')));
  EXPECT_LE(w.queued(), 10000u);
  // The read loop below ends only at end of file, so the write end must be closed first.
  w.close();
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  // At most one pipe's worth and one full queue can arrive: 4096 + 10000 = 14,096 of the 100,000
  // bytes.
  EXPECT_LE(got.size(), 4096u + 10000u);
  ::close(p[0]);
}

}  // namespace
}  // namespace velmo
