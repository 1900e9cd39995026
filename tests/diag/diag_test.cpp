// The diagnostic snapshot, the report to the maker's service and the logs folder, through the
// command table where the page calls them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "core/config.h"
#include "core/data_root.h"
#include "core/diag_log.h"
#include "diag/report.h"
#include "diag/snapshot.h"
#include "fakes/http_fixture.h"
#include "platform/secret_store.h"
#include "remote/status.h"
#include "support/pipe_wait.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using fakes::HttpFixture;
using fakes::ScriptedResponse;

// The text goes in without JSON escaping, so it must hold no quotes or backslashes. The unspaced
// "is_error":true matters too, since the failure count looks for that spelling.
std::string failed(const std::string& key, int t, const std::string& text) {
  return fmt::format(R"({{"kind":"result","key":"{}","t_ms":{},"raw":{{"is_error":true,"result":"{}"}}}})", key, t, text);
}

// Each test starts with an empty logs folder and no app data folder; one that needs a
// configuration has to create it.
class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, as the folders cleared below lie under the chosen root.
    choose_data_root();
    fs::remove_all(logs_dir());
    fs::remove_all(app_data_dir());
    fs::create_directories(logs_dir());
  }

  // Runs the command through the table and waits for its reply. The pool is declared before the
  // app and so outlives it. A failed command is recorded as a test failure and gives a null value.
  Json snapshot() {
    TaskPool pool(2);
    App app(pool);
    auto r = test::call_command(app, command_table(), "diag_snapshot", Json::object()).get();
    EXPECT_TRUE(r.has_value()) << r.error();
    pool.join();
    return r ? Json::parse((*r)) : Json();
  }

  void write_log(const std::string& name, const std::string& text, fs::file_time_type when) {
    test::write_file(logs_dir() / name, text);
    // Set after the write, which would otherwise move the time to now. The snapshot orders logs by
    // this time.
    fs::last_write_time(logs_dir() / name, when);
  }
};

TEST_F(DiagTest, NoLogsFolderGivesEmptyListsAndAllMembers) {
  fs::remove_all(logs_dir());
  const Json s = snapshot();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // Compares the complete list, so adding or dropping a snapshot member fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "config", "diag", "errors", "flavor", "git_date", "git_sha",
                                            "host", "logs_dir", "os", "root", "sessions", "version"}));
  EXPECT_EQ(s["os"], "linux");
  EXPECT_EQ(s["sessions"], Json::array());
  EXPECT_EQ(s["errors"], Json::array());
  EXPECT_EQ(s["diag"], Json::array());
  // Without a configuration file the members are still there, with empty values.
  EXPECT_EQ(s["config"], (Json{{"api_format", ""}, {"backend", ""}, {"base_host", ""}, {"has_key", false}, {"model", ""}}));
}

TEST_F(DiagTest, NewestTenLogsAndTheLatestTwentyFailuresOfTheNewest) {
  // An hour back keeps all times below in the past, even with the seconds added.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::string newest;
  for (int i = 1; i <= 25; ++i) newest += failed("k11", i, fmt::format("boom {}", i)) + "\n";
  for (int i = 0; i < 11; ++i) {
    // The two oldest share a moment; older files hold failures that must not be read.
    const auto when = base + std::chrono::seconds(i < 2 ? 0 : i);
    write_log(fmt::format("session-{:02}.jsonl", i), failed("old", i, "old") + "\n", when);
  }
  // The twelfth log and the newest. With ten kept, session-00 and session-01 fall out and
  // session-02 comes last.
  write_log("session-11.jsonl", newest, base + std::chrono::seconds(30));
  // This file and the next are newer than every log, so either would take first place if its name
  // were accepted: one has another extension, the other is nothing but the extension.
  write_log("notes.txt", "", base + std::chrono::seconds(40));
  write_log(".jsonl", "", base + std::chrono::seconds(40));

  const Json s = snapshot();
  ASSERT_EQ(s["sessions"].size(), 10u);
  EXPECT_EQ(s["sessions"][0]["name"], "session-11.jsonl");
  // The count covers all 25 failures, while the list below stops at 20.
  EXPECT_EQ(s["sessions"][0]["errors"], 25);
  EXPECT_EQ(s["sessions"][0]["size"], newest.size());
  // The file is set about 3600 - 30 = 3570 seconds back, so the bound leaves plenty of room.
  EXPECT_GE(s["sessions"][0]["secs_ago"].get<uint64_t>(), 1790u);
  EXPECT_EQ(s["sessions"][9]["name"], "session-02.jsonl");

  ASSERT_EQ(s["errors"].size(), 20u);
  EXPECT_EQ(s["errors"][0], "k11 t=25ms boom 25");
  // Newest first: 25 down to 6 makes 20 entries, and 1 to 5 are left out.
  EXPECT_EQ(s["errors"][19], "k11 t=6ms boom 6");

  // With only the two equal-time logs left among the newest, they keep the folder's order.
  for (int i = 2; i < 12; ++i) fs::remove(logs_dir() / fmt::format("session-{:02}.jsonl", i));
  // The order of a directory listing is unspecified, so the expected order is read from the folder
  // itself.
  std::vector<std::string> listing;
  for (const auto& e : fs::directory_iterator(logs_dir()))
    if (e.path().extension() == ".jsonl" && e.path().filename() != ".jsonl") listing.push_back(e.path().filename());
  const Json again = snapshot();
  ASSERT_EQ(again["sessions"].size(), 2u);
  EXPECT_EQ(again["sessions"][0]["name"], listing[0]);
  EXPECT_EQ(again["sessions"][1]["name"], listing[1]);
}

TEST_F(DiagTest, ErrorScanRules) {
  const auto base = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  // Newest: a spaced is_error (listed, not counted), a numeric status (no text), a non-JSON line.
  write_log("c.jsonl",
            "not json\n"
            R"({"kind":"result","key":"c","t_ms":7,"raw":{"is_error": true,"result":"spaced"}})" "\n"
            R"({"kind":"result","t_ms":-3,"raw":{"is_error":true,"api_error_status":500}})" "\r\n",
            base + std::chrono::seconds(3));
  // Second: its only failure lies 401 lines before the end.
  std::string b = failed("b", 1, "too far") + "\n";
  for (int i = 0; i < 400; ++i) b += "\n";
  write_log("b.jsonl", b, base + std::chrono::seconds(2));
  // Third: not UTF-8, so neither counted nor listed.
  write_log("a.jsonl", failed("a", 1, "bad\xff") + "\n", base + std::chrono::seconds(1));

  const Json s = snapshot();
  ASSERT_EQ(s["sessions"].size(), 3u);
  EXPECT_EQ(s["sessions"][0]["errors"], 1);  // only the unspaced line
  // The count reaches further back than the list: "too far" is counted here but missing from the
  // errors below.
  EXPECT_EQ(s["sessions"][1]["errors"], 1);
  EXPECT_EQ(s["sessions"][2]["name"], "a.jsonl");
  EXPECT_EQ(s["sessions"][2]["errors"], 0);
  // Within a file the last line comes first. A missing key shows as "?", a negative time as 0, and
  // a failure without result text gets a fixed phrase. The bad UTF-8 file adds nothing.
  EXPECT_EQ(s["errors"], (Json{"? t=0ms （没有错误正文）", "c t=7ms spaced"}));
}

// Planted names under logs/: a link to an endless device, a FIFO nobody writes, and a log that is
// one huge line. The snapshot answers, lists only the real logs and reads a bounded part of each.
TEST_F(DiagTest, PlantedLogsAreSkippedOrReadBounded) {
  const auto base = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  write_log("session-real.jsonl", failed("real", 1, "x") + "\n", base);
  // Reading this would never reach an end.
  fs::create_symlink("/dev/zero", logs_dir() / "session-zero.jsonl");
  // A link is skipped even when it leads to a good log, so that log is not listed twice.
  fs::create_symlink(logs_dir() / "session-real.jsonl", logs_dir() / "session-alias.jsonl");
  // A plain open of a FIFO for reading blocks until a writer comes, and none does here.
  ASSERT_EQ(::mkfifo((logs_dir() / "session-fifo.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((logs_dir() / kDiagLogName).c_str(), 0600), 0);
  // 800 MB without a line break, sparse so that it costs no disk; a failure line ends it.
  const fs::path huge = logs_dir() / "session-huge.jsonl";
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data; the gap reads as zero bytes.
    ASSERT_EQ(::ftruncate(fd, 800ll << 20), 0);
    // The leading line feed closes the run of zeros, so the failure stands on a line of its own.
    const std::string tail = "\n" + failed("huge", 2, "end") + "\n";
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), 800ll << 20), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }

  const Json s = snapshot();
  std::vector<std::string> names;
  for (const auto& row : s["sessions"]) names.push_back(row["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"session-huge.jsonl", "session-real.jsonl"}));
  for (const auto& row : s["sessions"])
    if (row["name"] == "session-huge.jsonl") {
      // The size is that of the whole file, not of the part that was read.
      EXPECT_EQ(row["size"].get<uint64_t>(), fs::file_size(huge));
      EXPECT_EQ(row["errors"], 1);
    }
  EXPECT_EQ(s["diag"], Json::array());
  // Searched for rather than compared by position, since the real log adds a failure too.
  EXPECT_NE(std::find(s["errors"].begin(), s["errors"].end(), Json("huge t=2ms end")), s["errors"].end()) << s["errors"];

  // Read directly, the planted names give nothing and do not wait.
  EXPECT_FALSE(scan_log(logs_dir() / "session-zero.jsonl", 5).utf8);
  EXPECT_FALSE(scan_log(logs_dir() / "session-fifo.jsonl", 5).utf8);
  const LogScan tail = scan_log(huge, 5);
  EXPECT_TRUE(tail.utf8);
  // Five lines were asked for, but the run of zeros is cut at its start and dropped, so one whole
  // line remains.
  EXPECT_EQ(tail.tail, (std::vector<std::string>{failed("huge", 2, "end")}));
}

// A log longer than the scanned part: the line cut at the start is dropped, whole lines after it are
// read, and a cut that falls exactly on a line start loses no line.
TEST_F(DiagTest, ALongLogIsReadFromItsEnd) {
  // With its line feed each line takes 1000 bytes, so the text runs at least 5000 bytes past the
  // scan limit.
  const std::string line(999, 'a');
  std::string text = "\xff\n";  // an invalid line at the start, which is not read
  while (text.size() < kSnapshotScanBytes + 5000) text += line + "\n";
  const fs::path path = logs_dir() / "long.jsonl";
  test::write_file(path, text);
  const LogScan scan = scan_log(path, 3);
  // The invalid byte at the start would make this false if it were read.
  EXPECT_TRUE(scan.utf8);
  EXPECT_EQ(scan.size, text.size());
  EXPECT_EQ(scan.tail, (std::vector<std::string>(3, line)));

  // Exactly one line more than fits: the cut byte is that line's line feed, so the first line kept
  // starts right at the cut.
  const std::string exact = "zz\n" + std::string(kSnapshotScanBytes - 3, 'b') + "\nc\n";
  // With K for the scan limit, the text is 3 + (K - 3) + 3 = K + 3 bytes, so the last K begin at
  // offset 3, on the first "b".
  test::write_file(path, exact);
  const LogScan exact_scan = scan_log(path, 5);
  ASSERT_TRUE(exact_scan.utf8);
  // Both whole lines must survive. Dropping the first line after every cut, without looking at the
  // byte before it, would leave only "c".
  ASSERT_EQ(exact_scan.tail.size(), 2u);
  EXPECT_EQ(exact_scan.tail[0], std::string(kSnapshotScanBytes - 3, 'b'));
  EXPECT_EQ(exact_scan.tail[1], "c");
}

TEST_F(DiagTest, DiagTailAndConfigSummary) {
  std::string log;
  for (int i = 0; i < 130; ++i) log += fmt::format("2026-01-01T00:00:00Z s | line {}\n", i);
  test::write_file(logs_dir() / kDiagLogName, log);
  // Credentials are cut from the address while the port stays, a backend that is not a string
  // reads as empty, a key of blanks counts as none, and the unlisted "extra" is not carried over.
  test::write_file(app_data_dir() / "config.json",
                   R"({"base_url":"https://u:pw@api.example.com:8443/v1","model":"m1","api_format":"openai",)"
                   R"("backend":7,"api_key_enc":"   ","extra":true})");
  const Json s = snapshot();
  ASSERT_EQ(s["diag"].size(), 120u);
  EXPECT_EQ(s["diag"][0], "2026-01-01T00:00:00Z s | line 10");
  EXPECT_EQ(s["diag"][119], "2026-01-01T00:00:00Z s | line 129");
  EXPECT_EQ(s["config"], (Json{{"api_format", "openai"}, {"backend", ""}, {"base_host", "api.example.com:8443"},
                               {"has_key", false}, {"model", "m1"}}));

  // One invalid byte empties the whole list, the good line "ok" included.
  test::write_file(logs_dir() / kDiagLogName, "ok\n\xff\n");
  EXPECT_EQ(snapshot()["diag"], Json::array());
}

// A named pipe in place of the configuration gives an empty summary at once.
TEST_F(DiagTest, AConfigurationThatIsAPipeIsNotWaitedOn) {
  // SetUp removed this folder, and mkfifo does not create parents.
  fs::create_directories(app_data_dir());
  const fs::path config = app_data_dir() / "config.json";
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  Json s;
  // The snapshot is assigned inside the callback, so s is declared outside it and can be checked
  // afterwards.
  EXPECT_TRUE(test::returns_without_a_writer(config, [&] { s = snapshot(); }));
  EXPECT_EQ(s["config"]["model"], "");
  EXPECT_EQ(s["config"]["has_key"], false);
}

TEST_F(DiagTest, StoredKeyAndAddressCredentialsNeverLeave) {
  const std::string key = "sk-very-secret-42";
  auto sealed = protect_api_key(key);
  ASSERT_TRUE(sealed) << sealed.error();
  test::write_file(app_data_dir() / "config.json",
                   Json{{"base_url", "https://h.example/v1"}, {"api_key_enc", *sealed}}.dump());
  append_diag_log("s1", "stderr: auth with " + key + " at https://u:pw@h/x failed");
  // Written raw, with the key in it, so masking has to happen when the snapshot is taken.
  write_log("session-s1.jsonl", failed("s1", 3, "401 for key " + key) + "\n", fs::file_time_type::clock::now());

  // Searching the dumped text covers every member at once, wherever the key might turn up.
  const std::string text = snapshot().dump();
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_EQ(text.find("u:pw@"), std::string::npos);
  // The surrounding text and the host stay readable; only the key and the user part of the address
  // go.
  EXPECT_NE(text.find("auth with *** at https://h/x failed"), std::string::npos) << text;
  EXPECT_NE(text.find("401 for key ***"), std::string::npos);
  EXPECT_NE(text.find(R"("has_key":true)"), std::string::npos);
}

TEST_F(DiagTest, TheStoredRelayTokenNeverLeaves) {
  const std::string token = "relay-token-secret-77";
  fs::create_directories(app_data_dir());
  ASSERT_TRUE(remote_config_set(nullptr, default_remote_files(), true, "https://relay.example", token));
  // The token is masked like the API key, though it is stored through the remote settings and not
  // in api_key_enc.
  append_diag_log("s1", "stderr: pushed with " + token);
  write_log("session-s1.jsonl", failed("s1", 3, "relay said " + token) + "\n", fs::file_time_type::clock::now());

  const std::string text = snapshot().dump();
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_NE(text.find("pushed with ***"), std::string::npos) << text;
  EXPECT_NE(text.find("relay said ***"), std::string::npos);
}

TEST(DiagText, Redaction) {
  // Each prefix is replaced once: D: and C: both get theirs in the second row, while the third
  // repeats C: and keeps the later name. Matching is case-sensitive, an empty name still gets the
  // placeholder, and /root names no user.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"C:\\Users\\USER1\\data", "C:\\Users\\<user>\\data"},
      {"D:\\Users\\USER1\\x\\C:\\Users\\USER2", "D:\\Users\\<user>\\x\\C:\\Users\\<user>"},
      {"C:\\Users\\USER1\\a\\C:\\Users\\USER1\\b", "C:\\Users\\<user>\\a\\C:\\Users\\USER1\\b"},
      {"C:\\Users\\USER1/docs", "C:\\Users\\<user>/docs"},
      {"x C:\\Users\\", "x C:\\Users\\<user>"},
      {"c:\\users\\me", "c:\\users\\me"},
      {"/home/alice/.local/share/Velmo", "/home/<user>/.local/share/Velmo"},
      {"/home/alice/a:/home/alice/b", "/home/<user>/a:/home/alice/b"},
      {"/root/.local", "/root/.local"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(redact_user_names(in), out) << in;
}

TEST(DiagText, BaseHost) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://api.example.com/v1/chat", "api.example.com"},
      {"http://127.0.0.1:8080/v1", "127.0.0.1:8080"},
      {"api.example.com/v1", "api.example.com"},
      {"", ""},
      {"https://user:pw@host.example/x", "host.example"},
      {"https://a@b@c.example", "c.example"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(base_host_of(in), out) << in;
}

// ---- the report ----

class ReportTest : public DiagTest {
 protected:
  // The second field permits plain HTTP to a loopback address, which the fixture's server needs.
  ServiceEndpoint endpoint() const { return ServiceEndpoint{server.base_url(), true}; }
  std::string diag_log() const { return test::read_file_or_empty(logs_dir() / kDiagLogName); }
  HttpFixture server;
};

TEST_F(ReportTest, AcceptedReportIsLoggedAndCarriesNoKey) {
  const std::string key = "sk-report-key-9";
  auto sealed = protect_api_key(key);
  ASSERT_TRUE(sealed);
  test::write_file(app_data_dir() / "config.json", Json{{"api_key_enc", *sealed}}.dump());
  append_diag_log("s", "saw " + key);
  server.enqueue(ScriptedResponse::with_status(204));

  auto r = diag_report(endpoint());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "已经发出去了，老师那边能看到");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/report");
  // Checked on the raw body, before parsing, so no member can be overlooked.
  EXPECT_EQ(req.body.find(key), std::string::npos);
  const Json body = req.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "kind", "snapshot"}));
  EXPECT_EQ(body["kind"], "velmo-client-report");
  // The length of a UTC time to the second, such as 2026-01-01T00:00:00Z.
  EXPECT_EQ(body["at"].get<std::string>().size(), 20u);
  EXPECT_TRUE(body["snapshot"]["config"]["has_key"].get<bool>());
  // Success adds a line to the diagnostic log; the next test shows that a refusal does not.
  EXPECT_NE(diag_log().find(" report | 上报成功 HTTP 204\n"), std::string::npos);
}

TEST_F(ReportTest, RefusedStatusesLeaveTheLogAlone) {
  for (int status : {404, 500}) {
    // Gives the log content, so the comparison below is not between two empty texts.
    append_diag_log("s", "before");
    const std::string before = diag_log();
    server.enqueue(ScriptedResponse::text(status, "nope"));
    auto r = diag_report(endpoint());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("服务器回了 HTTP {}，这次没收到", status));
    EXPECT_EQ(diag_log(), before);
  }
}

TEST_F(ReportTest, NoAnswerInTimeOrNoServer) {
  auto silent = ScriptedResponse::with_status(204);
  silent.stall_head = true;  // takes the request, never answers
  server.enqueue(silent);
  // A short limit replaces the default, so the test does not sit out a full wait.
  auto stalled = diag_report(endpoint(), std::chrono::milliseconds(300));
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("发不出去（网络不通？）：")) << stalled.error();
  // Lets the held request go before the server is stopped.
  server.release_stalls();

  // The address is taken while the server still runs. After stop() nothing listens there, so this
  // fails on connecting rather than by timeout.
  const ServiceEndpoint gone{server.base_url(), true};
  server.stop();
  auto refused = diag_report(gone, std::chrono::milliseconds(2000));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("发不出去（网络不通？）：")) << refused.error();
}

TEST_F(ReportTest, OnlyHttpsUnlessLoopbackIsAllowed) {
  // An empty endpoint, loopback HTTP without the permission, and HTTP to another host with it: the
  // flag opens loopback only.
  for (const ServiceEndpoint& e : {ServiceEndpoint{}, ServiceEndpoint{server.base_url(), false},
                                   ServiceEndpoint{"http://example.com", true}}) {
    auto r = diag_report(e);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("发不出去（网络不通？）：")) << r.error();
  }
  // The refusal comes before any connection, so the fixture's server sees no request.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DiagTest, OpenDirHandsTheLogsFolderToTheOpener) {
  const fs::path dir = test::fresh_dir("opener");
  const fs::path log = dir / "args";
  // Prints each argument on its own line, so an extra one would show in the comparison below.
  test::write_file(dir / "opener", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\n", log.string()));
  // The script has to be executable to be started as the opener.
  fs::permissions(dir / "opener", fs::perms::owner_all);
  const platform::OpenerOptions opener{(dir / "opener").string(), std::chrono::milliseconds(5000)};

  auto opened = diag_open_dir(opener);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(test::read_file_or_empty(log), logs_dir().string() + "\n");

  // A missing folder is reported by its path and is not created on the way.
  fs::remove_all(logs_dir());
  auto missing = diag_open_dir(opener);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fmt::format("目录不存在：{}", logs_dir().string()));
}

}  // namespace
}  // namespace velmo
