// CLI sessions end to end with the fake CLI: what the child is given, what its output becomes, and
// how every kind of end leaves nothing running.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "cli/state_file.h"
#include "cli_fixture.h"
#include "core/data_root.h"
#include "history/log_store.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;

// An element that isn't a string makes get() throw, which fails the test instead of hiding a wrong
// type.
std::vector<std::string> strings(const Json& array) {
  std::vector<std::string> out;
  for (auto& v : array) out.push_back(v.get<std::string>());
  return out;
}

// The arguments common to the starts tested here. With the program's name at index 0 they fill 1
// to 6, so optional arguments begin at index 7.
std::vector<std::string> six_args() {
  return {"--print", "--verbose", "--output-format", "stream-json", "--input-format", "stream-json"};
}

// Counts line feeds, so a last line still without one is not included, and a file that can't be
// read counts as 0.
std::size_t line_count(const fs::path& p) {
  const std::string text = read_file_or_empty(p);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

using CliSessions = CliFixture;

TEST_F(CliSessions, ManagedStartGivesTheArgumentsFolderAndVariables) {
  save_test_settings();
  ::testing::internal::CaptureStdout();
  const std::string key = start();
  ASSERT_FALSE(key.empty());
  // The first event proves that the child is running and writing, so the captured console text and
  // the trace are read only after it.
  ASSERT_TRUE(bus.wait([&] { return !events_of(key).empty(); }));
  const std::string console = ::testing::internal::GetCapturedStdout();
  const fs::path log = logs_dir() / ("session-" + key + ".jsonl");
  EXPECT_NE(console.find(fmt::format("[session] 已启动 {}，日志 {}\n", key, log.string())), std::string::npos) << console;

  const Json t = start_trace();
  std::vector<std::string> argv = {(fs::path(VELMO_FAKE_CLI_DIR) / "claude").string()};
  for (auto& a : six_args()) argv.push_back(a);
  EXPECT_EQ(strings(t["argv"]), argv);
  EXPECT_EQ(t["cwd"], workspace_dir().string());
  EXPECT_EQ(t["env"]["CLAUDE_CONFIG_DIR"], claude_home_dir().string());
  EXPECT_EQ(t["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:9");
  EXPECT_EQ(t["env"]["ANTHROPIC_MODEL"], "fake-model");
  // The trace carries a hash of the token and not the token itself. That lets the test compare the
  // value and still search the trace file for the plain text below.
  EXPECT_EQ(t["token_sha256"], sha256_hex(kDummyToken));
  for (const char* name : {"DISABLE_AUTOUPDATER", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "PYTHONUTF8"})
    EXPECT_EQ(t["env"][name], "1") << name;
  EXPECT_EQ(t["env"]["LC_ALL"], "C.UTF-8");
  // The CLI saw its state file seeded before it started.
  const Json seen = Json::parse(t["claude_json"].get<std::string>());
  EXPECT_EQ(seen["hasCompletedOnboarding"], true);
  EXPECT_EQ(seen["projects"][workspace_dir().string()]["hasTrustDialogAccepted"], true);
  // The job's session, not ours, and no controlling terminal.
  EXPECT_NE(t["sid"], ::getsid(0));
  EXPECT_EQ(t["tty"], Json::parse("[false,false,false]"));

  // The key lives only in the child's environment.
  const std::string cmdline = read_file_or_empty(fmt::format("/proc/{}/cmdline", t["pid"].get<int>()));
  EXPECT_EQ(cmdline.find(kDummyToken), std::string::npos);
  EXPECT_EQ(read_file_or_empty(trace_).find(kDummyToken), std::string::npos);
  EXPECT_EQ(console.find(kDummyToken), std::string::npos);

  auto status = session_status(host, key);
  // The result has two layers: the outer one fails on an error, the inner one is empty for an
  // unknown key.
  ASSERT_TRUE(status && *status);
  // The prefix {"key":" is 8 characters long, so this compares the start of the text up to the end
  // of the key and fixes "key" as the first member.
  EXPECT_EQ((**status).dump().substr(0, 8 + key.size()), R"({"key":")" + key);
  EXPECT_EQ((**status)["log_path"], log.string());
  session_stop(host, key);
  // The logs are searched only after the session's exit, so that what it wrote on the way out is
  // covered too.
  exit_of(key);
  for (auto& entry : fs::recursive_directory_iterator(logs_dir()))
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file_or_empty(entry.path()).find(kDummyToken), std::string::npos) << entry.path();
    }
}

TEST_F(CliSessions, OneMcpServerAddsTheThreeArguments) {
  save_test_settings();
  // The file lies in the data root, which all tests of the process share. It is removed at the end
  // so that later starts don't get these arguments.
  write_file(*data_root() / "mcp.json", R"({"mcpServers":{"files":{"command":"/bin/cat"}}})");
  const std::string key = start();
  ASSERT_TRUE(bus.wait([&] { return !events_of(key).empty(); }));
  auto argv = strings(start_trace()["argv"]);
  // One program name, six common arguments and three for the server make ten.
  ASSERT_EQ(argv.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 7, argv.end()),
            (std::vector<std::string>{"--mcp-config", (*data_root() / "mcp.json").string(), "--strict-mcp-config"}));
  fs::remove(*data_root() / "mcp.json");
}

TEST_F(CliSessions, OnlyExactlyOneSelectsTheNativeEnvironment) {
  save_test_settings();
  struct Case {
    std::optional<std::string> value;
    bool native;
  };
  // The comparison is with the exact text "1": no trimming, no number parsing and no words such as
  // "true". Empty and unset both mean the managed environment.
  const Case cases[] = {{"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    const std::string label = c.value ? "\"" + *c.value + "\"" : "unset";
    if (c.value) ::setenv(kCliNativeEnvVar, c.value->c_str(), 1);
    else ::unsetenv(kCliNativeEnvVar);
    // Whether this file exists after the start tells if the state was seeded, so a copy from an
    // earlier case has to go.
    fs::remove(claude_home_dir() / ".claude.json");
    // start_trace() takes the first matching line in the file, which would otherwise belong to the
    // case before.
    fs::remove(trace_);
    ::testing::internal::CaptureStdout();
    const std::string key = start();
    ASSERT_TRUE(bus.wait([&] { return !events_of(key).empty(); })) << label;
    const std::string console = ::testing::internal::GetCapturedStdout();
    const Json t = start_trace();
    const auto argv = strings(t["argv"]);
    // Seven entries are always there, so the native pair makes nine and sits at 7 and 8.
    const bool pair = argv.size() == 9 && argv[7] == "--permission-mode" && argv[8] == "bypassPermissions";
    EXPECT_EQ(pair, c.native) << label;
    EXPECT_EQ(fs::exists(claude_home_dir() / ".claude.json"), !c.native) << label;
    EXPECT_EQ(t["env"]["CLAUDE_CONFIG_DIR"].is_null(), c.native) << label;
    // In native mode the child gets no token from the settings, so the trace has null in place of
    // a hash.
    EXPECT_EQ(t["token_sha256"].is_null(), c.native) << label;
    const bool warned = console.find("bypassPermissions 运行") != std::string::npos;
    EXPECT_EQ(warned, c.native) << label;
    // The warning must reach three places: the console, the session's stderr events and diag.log.
    // The event arrives on its own time and has to be waited for.
    if (c.native) {
      ASSERT_TRUE(bus.wait([&] { return !bus.of_key("session-stderr", key).empty(); }));
      EXPECT_EQ(bus.of_key("session-stderr", key).front()["line"],
                "[session] 警告：VELMO_CLAUDE_NATIVE_ENV=1，这条会话的 claude 以 bypassPermissions 运行，它的每个工具调用都不再征求同意");
      EXPECT_NE(read_file_or_empty(logs_dir() / "diag.log").find("bypassPermissions"), std::string::npos);
    }
    // Each session is ended before the next case changes the environment and deletes the files.
    session_stop(host, key);
    exit_of(key);
  }
}

TEST_F(CliSessions, FailedStartsLeaveNoEntryProcessOrLog) {
  const fs::path empty = fresh_dir("nocli");
  const fs::path folder = fresh_dir("folder");
  // The name exists but is a folder, so a check for mere existence passes and the failure comes
  // from starting it.
  fs::create_directories(folder / "claude");
  const fs::path plain = fresh_dir("plain");
  // The file is executable but has neither a "#!" line nor a binary format, so the kernel refuses
  // it. A start that fell back to a shell, as execvp does, would run it and miss the expected
  // error.
  write_file(plain / "claude", "echo not a program\n");
  fs::permissions(plain / "claude", fs::perms::owner_all);

  // The error code overload gives an empty set when the log folder doesn't exist yet, where the
  // other one would throw.
  const auto logged = [] {
    std::set<std::string> names;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(logs_dir(), ec)) names.insert(entry.path().filename().string());
    return names;
  };
  // Earlier tests may have left logs in the shared data root, so the check at the end compares
  // with this list and doesn't demand an empty folder.
  const auto before = logged();
  // No settings yet.
  EXPECT_EQ(session_start(host, options).error(), "尚未配置 API 信息，请先完成设置");
  save_test_settings();
  struct Case {
    const char* name;
    fs::path dir;
    bool present;
    const char* native;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"no CLI", empty, true, nullptr, "找不到内置 CLI（claude）。请重新安装客户端，或联系开发者重新构建安装包"},
      {"native without CLI", fs::path(VELMO_FAKE_CLI_DIR), false, "1", "这条会话走的是「Velmo 原生」个人壳模式"},
      {"a folder", folder, true, nullptr, "启动 claude 失败："},
      {"no #!", plain, true, nullptr, "启动 claude 失败："},
  };
  for (const auto& c : cases) {
    options.cli_dir = c.dir;
    options.cli_present = c.present;
    if (c.native) ::setenv(kCliNativeEnvVar, c.native, 1);
    else ::unsetenv(kCliNativeEnvVar);
    auto r = session_start(host, options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.expected_prefix)) << c.name << ": " << r.error();
    // Failures of the start itself also name the full path that was tried, after the system's
    // reason.
    if (c.expected_prefix == "启动 claude 失败：") {
      EXPECT_TRUE(r.error().ends_with(fmt::format("（CLI 路径：{}）", (c.dir / "claude").string()))) << r.error();
    }
  }
  // No entry in the map and no trace line: nothing was registered and the fake never ran.
  EXPECT_TRUE((*sessions.lock())->empty());
  EXPECT_TRUE(trace().empty());
  auto after = logged();
  // These two files are not session logs and may appear during the failed starts, so they are left
  // out of the comparison.
  after.erase("session-owners.json");
  after.erase("diag.log");
  // True when each remaining name was there before. Sets are sorted, as std::includes requires.
  EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()));
}

TEST_F(CliSessions, KeysStayDistinctInOneMillisecondAndSkipArchivedLogs) {
  save_test_settings();
  // The clock stands still, so both starts ask for the same key. The first skips the archived
  // ...000 and takes ...001; the second finds that one taken and gets ...002.
  options.clock = [] { return int64_t{1700000000000}; };
  fs::create_directories(bucket_dir("archived"));
  write_file(bucket_dir("archived") / "session-1700000000000.jsonl", "{}\n");
  const std::string a = start();
  const std::string b = start();
  EXPECT_EQ(a, "1700000000001");
  EXPECT_EQ(b, "1700000000002");
}

TEST_F(CliSessions, SendWritesExactlyOneLine) {
  save_test_settings();
  const std::string key = start();
  // The quotes, the line feed and U+2028 could each break the message or split it in two if they
  // were not handled.
  const std::string text = "say \"hi\"\nline two 中文\u2028end";
  ASSERT_TRUE(session_send(host, key, text));
  // The result is the last line of the fake's reply, so once it is here the whole exchange can be
  // checked.
  ASSERT_TRUE(bus.wait([&] {
    for (auto& e : events_of(key))
      if (e["kind"] == "result") return true;
    return false;
  }));
  std::string line = user_message_line(text);
  // The trace records an input without its line feed, so the expected line drops it too.
  line.pop_back();
  EXPECT_EQ(inputs(), std::vector<std::string>{hex_of(line)});
  // The reply's four lines follow init, numbered without gaps.
  const auto events = events_of(key);
  ASSERT_EQ(events.size(), 5u);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["seq"], i);
  EXPECT_EQ(events[0]["kind"], "init");
  EXPECT_EQ(events[0]["raw"]["model"], "fake-model");
  EXPECT_EQ(events[1]["kind"], "assistant");
  EXPECT_EQ(events[3]["kind"], "user");
  EXPECT_EQ(events[4]["sub"], "success");
}

TEST_F(CliSessions, OddLinesAreClassifiedLoggedAndReadingGoesOn) {
  save_test_settings();
  // One odd output line and what must come of it. `kinds` leaves out init, so the odd line's event
  // is ev[1] in `check`, which also gets the log's text.
  struct Case {
    const char* line;
    std::vector<std::pair<std::string, std::string>> kinds;  // after init
    std::function<void(const std::vector<Json>&, const std::string& log)> check;
  };
  const Case cases[] = {
      {"nonjson", {{"raw", ""}}, [](const std::vector<Json>& ev, const std::string& log) {
         // Text that can't be parsed is wrapped in "_unparsed" for the event, while the log keeps
         // the bare line.
         EXPECT_EQ(ev[1]["raw"], Json({{"_unparsed", "hello"}}));
         EXPECT_NE(log.find("\nhello\n"), std::string::npos);
       }},
      {"badutf8", {{"assistant", ""}}, [](const std::vector<Json>& ev, const std::string&) { EXPECT_EQ(ev[1]["raw"]["t"], "a\uFFFD\uFFFDb"); }},
      {"crlf", {{"result", "crlf"}}, [](const std::vector<Json>&, const std::string& log) { EXPECT_EQ(log.find('\r'), std::string::npos); }},
      {"blank", {{"system", "after-blank"}}, [](const std::vector<Json>& ev, const std::string&) { EXPECT_EQ(ev[1]["seq"], 1); }},
      {"jsontail", {{"raw", ""}}, [](const std::vector<Json>& ev, const std::string&) { EXPECT_EQ(ev[1]["raw"]["_unparsed"], "{\"type\":\"user\"} tail"); }},
      {"huge", {{"assistant", ""}}, [](const std::vector<Json>& ev, const std::string&) { EXPECT_EQ(ev[1]["raw"]["big"].get<std::string>().size(), 3u << 20); }},
      {"deep", {{"raw", ""}}, [](const std::vector<Json>& ev, const std::string&) { EXPECT_TRUE(ev[1]["raw"].contains("_unparsed")); }},
  };
  for (const auto& c : cases) {
    mode(std::string("line=") + c.line);
    const std::string key = start();
    ASSERT_TRUE(session_send(host, key, "next"));
    // Waiting for "success" matters, because the crlf case's own line is a result as well, with
    // "crlf" as its sub. The normal reply after it shows that reading went on.
    ASSERT_TRUE(bus.wait([&] {
      for (auto& e : events_of(key))
        if (e["kind"] == "result" && e["sub"] == "success") return true;
      return false;
    })) << c.line;
    const auto ev = events_of(key);
    // Init, the odd line and the four reply lines: 2 + 1 + 3 = 6 events.
    ASSERT_EQ(ev.size(), 2 + c.kinds.size() + 3) << c.line;
    for (std::size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i]["seq"], i) << c.line;
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      EXPECT_EQ(ev[1 + i]["kind"], c.kinds[i].first) << c.line;
      EXPECT_EQ(ev[1 + i]["sub"], c.kinds[i].second) << c.line;
    }
    const fs::path log = logs_dir() / ("session-" + key + ".jsonl");
    const std::string log_text = read_file_or_empty(log);
    // The log has one line for each event. In the blank case this means that the empty line is
    // neither logged nor numbered.
    EXPECT_EQ(line_count(log), ev.size()) << c.line;
    c.check(ev, log_text);
    session_stop(host, key);
    exit_of(key);
  }
}

TEST_F(CliSessions, RawKeysAreSortedWhileTheLogKeepsTheLine) {
  save_test_settings();
  const std::string key = start();
  ASSERT_TRUE(bus.wait([&] { return !events_of(key).empty(); }));
  // init is written by the fake with its keys unsorted ("type" first).
  const auto ev = events_of(key);
  EXPECT_EQ(dump_compact(ev[0]["raw"]), R"({"model":"fake-model","session_id":"fake","subtype":"init","type":"system"})");
  const std::string log = read_file_or_empty(logs_dir() / ("session-" + key + ".jsonl"));
  // The event's raw value goes through a parse that sorts its keys, but the log starts with "type"
  // as the child wrote it.
  EXPECT_TRUE(log.starts_with(R"({"type":"system","subtype":"init")")) << log;
}

TEST_F(CliSessions, AFloodArrivesWholeAndInOrder) {
  save_test_settings();
  mode("flood=200000;exit=0@0");
  const std::string key = start();
  // The exit follows the session's last event, so the list read after it is complete and needs no
  // further wait.
  const Json exit = exit_of(key);
  EXPECT_EQ(exit["reason"], "正常结束");
  const auto ev = events_of(key);
  // 200,000 flood lines and init.
  ASSERT_EQ(ev.size(), 200001u);
  for (std::size_t i = 1; i < ev.size(); ++i) {
    ASSERT_EQ(ev[i]["seq"], i);
    // The fake counts its lines from 0 and init takes sequence 0, so event 1 carries n = 0. ASSERT
    // stops at the first gap, which spares a report for each event after it.
    ASSERT_EQ(ev[i]["raw"]["n"], i - 1);
  }
  EXPECT_EQ(line_count(logs_dir() / ("session-" + key + ".jsonl")), 200001u);
}

TEST_F(CliSessions, ExitCodesAndReasons) {
  save_test_settings();
  struct Case {
    const char* mode;
    Json code;
    const char* reason;
  };
  // A child ended by a signal is reported as 128 plus the signal's number: SIGKILL is 9, which
  // gives 137.
  const Case cases[] = {{"exit=0@1", 0, "正常结束"}, {"exit=2@1", 2, "异常退出（代码 2）"}, {"exit=kill@1", 137, "异常退出（代码 137）"}};
  for (const auto& c : cases) {
    mode(c.mode);
    const std::string key = start();
    ASSERT_TRUE(session_send(host, key, "go"));
    const Json exit = exit_of(key);
    EXPECT_EQ(exit["code"], c.code) << c.mode;
    EXPECT_EQ(exit["reason"], c.reason) << c.mode;
    // Looks at the payload's text and not the parsed value, because parsing would lose the order
    // that puts "key" first.
    for (auto& [event, payload] : bus.all()) {
      if (event == "session-exit") {
        EXPECT_TRUE(payload.starts_with(R"({"key":)")) << payload;
      }
    }
    // Checked straight after the exit event with no wait, so the entry must leave the map before
    // the event is sent.
    EXPECT_FALSE(*session_status(host, key)) << c.mode;
    EXPECT_EQ(session_send(host, key, "x").error(), "会话未启动，请先点「开始」");
  }
}

TEST_F(CliSessions, StopMidStreamReportsStoppedOnce) {
  save_test_settings();
  mode("flood=200000");
  const std::string key = start();
  // More than ten events have arrived out of 200,000, so the stop is meant to land while the child
  // is still writing.
  ASSERT_TRUE(bus.wait([&] { return events_of(key).size() > 10; }));
  ::testing::internal::CaptureStdout();
  session_stop(host, key);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), fmt::format("[session] 停止 {}（用户主动停止）\n", key));
  const Json exit = exit_of(key);
  // A stop by the user has no exit code, whatever way the process ended.
  EXPECT_TRUE(exit["code"].is_null());
  EXPECT_EQ(exit["reason"], "已停止");
  // A second exit event could still come from a reader at work, so the count below is taken once
  // the readers are idle.
  ASSERT_TRUE(wait_cli_readers_idle(std::chrono::seconds(60)));
  EXPECT_EQ(bus.of_key("session-exit", key).size(), 1u);
  // The exit comes after every event that was read.
  const auto all = bus.all();
  std::size_t exit_at = 0, last_event_at = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].first == "session-exit") exit_at = i;
    if (all[i].first == "session-event") last_event_at = i;
  }
  EXPECT_GT(exit_at, last_event_at);
  // A stop must not leave a line in the log without its event, or the other way round.
  EXPECT_EQ(line_count(logs_dir() / ("session-" + key + ".jsonl")), events_of(key).size());
}

TEST_F(CliSessions, StopRacingAnExitGivesOneExit) {
  save_test_settings();
  mode("exit=0@1");
  for (int i = 0; i < 5; ++i) {
    const std::string key = start();
    ASSERT_TRUE(session_send(host, key, "go"));
    // The send makes the child exit while the stop ends it from this side. Either may win, so the
    // test checks the number of exits and not their reason.
    session_stop(host, key);
    exit_of(key);
  }
  ASSERT_TRUE(wait_cli_readers_idle(std::chrono::seconds(60)));
  EXPECT_EQ(bus.count("session-exit"), 5u);
}

TEST_F(CliSessions, SendsNeverWaitForTheChild) {
  save_test_settings();
  // Input closed: the send fails and this process lives on.
  mode("closein");
  const std::string closed = start();
  ASSERT_TRUE(bus.wait([&] { return !events_of(closed).empty(); }));
  // Sends written before the child closed its end may still succeed; once it has, they fail.
  std::expected<void, std::string> failed;
  // Each try stores its result in `failed`, so after the loop it holds the error of the first send
  // that was refused.
  ASSERT_TRUE(eventually([&] { return !(failed = session_send(host, closed, "x")); }));
  EXPECT_TRUE(failed.error().starts_with("发送失败（会话可能已结束）：")) << failed.error();
  session_stop(host, closed);

  // A child that reads nothing for a while: 5 MB of sends return at once and arrive whole, in order.
  mode("noread=2");
  const std::string key = start();
  std::vector<std::string> sent;
  for (int i = 0; i < 80; ++i) {
    // 80 messages of 64 KiB are 5 MiB, far more than a pipe holds. The number in front tells them
    // apart, as the letters repeat after 26.
    sent.push_back(fmt::format("{:04} {}", i, std::string(64 * 1024, static_cast<char>('a' + i % 26))));
    ASSERT_TRUE(session_send(host, key, sent.back()));
    // The status is asked between the sends to show that waiting input doesn't block other calls
    // on the session.
    ASSERT_TRUE(session_status(host, key));
  }
  // Counts whole trace lines, so it holds only once the child has read each message to its end.
  ASSERT_TRUE(eventually([&] { return inputs().size() == sent.size(); }));
  const auto got = inputs();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::string line = user_message_line(sent[i]);
    line.pop_back();
    ASSERT_EQ(got[i], hex_of(line)) << i;
  }
}

TEST_F(CliSessions, WhatOutlivesTheOutputOrTheLeaderEndsAfterTheGrace) {
  save_test_settings();
  const char* modes[] = {"closeout", "grandchild=pgid,holdout;exit=0@1", "grandchild=setsid,holdout;exit=0@1",
                         "grandchild=setsid;exit=0@1", "noeof;grandchild=setsid"};
  for (const char* m : modes) {
    mode(m);
    // The process ids below are read from the trace and must belong to this case alone.
    fs::remove(trace_);
    const std::string key = start();
    ASSERT_TRUE(eventually([&] { return !trace().empty(); }));
    // The modes with "exit=" leave after one input, so they need a send to get there.
    if (std::string_view(m).find("exit=") != std::string_view::npos) {
      ASSERT_TRUE(session_send(host, key, "go"));
    }
    // This is the one mode the test ends with a stop. The others have to come to their exit
    // without it.
    if (std::string_view(m).starts_with("noeof")) {
      ASSERT_TRUE(bus.wait([&] { return !events_of(key).empty(); }));
      session_stop(host, key);
    }
    const Json exit = exit_of(key);
    // The modes end in different ways, so only the presence of a reason is fixed here, not its
    // text.
    EXPECT_TRUE(exit.contains("reason")) << m;
    const Json t = start_trace();
    EXPECT_TRUE(process_gone(t["pid"].get<int>())) << m;
    for (auto& line : trace())
      if (line.contains("grandchild")) {
        // A grandchild that called setsid has left the child's process group and session, so a
        // signal to that group alone would not reach it.
        EXPECT_TRUE(process_gone(line["grandchild"].get<int>())) << m;
      }
  }
}

TEST_F(CliSessions, TwoSessionsOneExits) {
  save_test_settings();
  mode("exit=3@1");
  const std::string a = start();
  ::unsetenv("FAKE_CLI_MODE");
  // The variable is read from the environment when a child starts, so `b` runs without the exit
  // mode while `a` keeps the one it was given.
  const std::string b = start();
  ASSERT_TRUE(session_send(host, a, "end"));
  EXPECT_EQ(exit_of(a)["code"], 3);
  EXPECT_TRUE(bus.of_key("session-exit", b).empty());
  ASSERT_TRUE(session_send(host, b, "still here"));
  // Init and the four reply lines: `b` still answers in full after the exit of `a`.
  ASSERT_TRUE(bus.wait([&] { return events_of(b).size() >= 5; }));
}

TEST_F(CliSessions, UnknownKeys) {
  EXPECT_EQ(session_send(host, "nope", "x").error(), "会话未启动，请先点「开始」");
  ::testing::internal::CaptureStdout();
  session_stop(host, "nope");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  auto status = session_status(host, "nope");
  // An unknown key is a normal answer with an empty value, not an error. The error is kept for a
  // broken lock.
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status);
}

TEST_F(CliSessions, ABrokenLockIsReported) {
  {
    auto lock = sessions.lock();
    // The inner block lets go of the lock before the calls below, which need to take it
    // themselves.
    lock->poison();
  }
  // Without saved settings the start would fail for that reason and not get as far as the lock.
  save_test_settings();
  EXPECT_EQ(session_start(host, options).error(), kCliLockBroken);
  EXPECT_EQ(session_send(host, "k", "x").error(), kCliLockBroken);
  EXPECT_EQ(session_status(host, "k").error(), kCliLockBroken);
  // The stop has no result to check; it only has to return with the lock broken.
  session_stop(host, "k");
}

}  // namespace
}  // namespace velmo::test
