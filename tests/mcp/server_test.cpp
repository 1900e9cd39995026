// MCP server processes: the fake server for what no real server does, the pinned npm servers for the
// handshake, environment, working folder and their tools.
#include "mcp/server.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/build_info.h"
#include "mcp_test_support.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::fake_mcp;
using test::LogLines;
using test::peer_server;

// Blocks until the channel answers, fails or reaches the timeout. Tests that expect a failure for
// another reason pass 600s, so that a timeout cannot be mistaken for it.
std::expected<Json, std::string> call(McpServer& s, const std::string& tool, Json args = Json::object(),
                                      std::chrono::milliseconds timeout = 20s) {
  return s.channel().request("tools/call", Json{{"name", tool}, {"arguments", std::move(args)}}, timeout);
}

// A failed call becomes readable text, so a comparison prints the error instead of dereferencing
// an empty result. A successful result must hold text in its first content item.
std::string first_text(const std::expected<Json, std::string>& r) {
  if (!r) return "<failed: " + r.error() + ">";
  return (*r)["content"][0]["text"].get<std::string>();
}

TEST(McpServer, HandshakeSendsTheFixedInitializeAndListsTools) {
  LogLines log;
  auto s = spawn_mcp_server("f", fake_mcp({"serve", "--echo", "1"}), log.options());
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_EQ(s->tools().size(), 2u);
  EXPECT_EQ(s->tools()[0]["name"], "echo");
  // Initialize took id 1 and tools/list id 2; the notification between them carries no id, so the
  // next request gets 3.
  EXPECT_EQ(s->channel().next_id(), 3u);
  // The echoed lines reach the log separately from the replies, so the test waits for the last
  // handshake line before it takes its copy.
  ASSERT_TRUE(log.wait_for_prefix("[mcp:f] got: {\"id\":2,"));
  const std::vector<std::string> lines = log.lines();
  const Json init = {{"id", 1},
                     {"jsonrpc", "2.0"},
                     {"method", "initialize"},
                     {"params",
                      {{"capabilities", Json::object()},
                       {"clientInfo", {{"name", "velmo"}, {"version", app_version()}}},
                       {"protocolVersion", "2025-06-18"}}}};
  // The comparison is on the exact text, so key order and spacing count as well as the values.
  EXPECT_EQ(lines.at(0), "[mcp:f] got: " + init.dump() + "\n");
  EXPECT_EQ(lines.at(1), "[mcp:f] got: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\",\"params\":{}}\n");
  EXPECT_EQ(lines.at(2), "[mcp:f] got: {\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"params\":{}}\n");
  EXPECT_EQ(first_text(call(*s, "echo", {{"a", 1}})), "{\"a\":1}");
}

// What decides is whether `capabilities` is an object with a `tools` key, whatever its value: null
// and false still lead to tools/list, while an empty object or an array does not. A `tools` result
// that is missing or not an array gives no tools, and array entries are kept unchecked, so `5` and
// a numeric name count towards the 3.
TEST(McpServer, CapabilityAndToolListVariants) {
  struct Case {
    std::vector<std::string> args;
    size_t tools;
    std::string log;    // expected log line, "" for none
    bool asked_tools;   // whether tools/list went out
  };
  const std::string no_tools = "[mcp:v] 它没说自己支持 tools，就不问它要工具了\n";
  const std::vector<Case> cases = {
      {{"--init", "5"}, 0, no_tools, false},
      {{"--init", R"({"capabilities":{}})"}, 0, no_tools, false},
      {{"--init", R"({"capabilities":{"prompts":{}}})"}, 0, no_tools, false},
      {{"--init", R"({"capabilities":[]})"}, 0, no_tools, false},
      {{"--init", R"({"capabilities":{"tools":null}})"}, 2, "", true},
      {{"--init", R"({"capabilities":{"tools":false}})"}, 2, "", true},
      {{"--init", R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{}}})"}, 2,
       "[mcp:v] 它说协议版本是 2024-11-05，我们是 2025-06-18，按它的来\n", true},
      {{"--list", R"({"tools":{"name":"x"}})"}, 0, "", true},
      {{"--list", R"({"nextCursor":"2"})"}, 0, "", true},
      {{"--list", R"({"tools":[5,{"name":1},{"name":"ok"}]})"}, 3, "", true},
  };
  for (const auto& c : cases) {
    // A fresh log per case keeps the lines of one server out of the checks on the next.
    LogLines log;
    std::vector<std::string> args = {"serve", "--echo", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto s = spawn_mcp_server("v", fake_mcp(args), log.options());
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->tools().size(), c.tools) << c.args.back();
    // Once the fake has echoed a call made after the handshake, it has echoed all the handshake sent.
    EXPECT_EQ(first_text(call(*s, "echo")), "{}");
    ASSERT_TRUE(log.wait_for_part("\"method\":\"tools/call\""));
    // What remains without the fake's echoes is what the client itself logged, which must be the
    // expected line alone or nothing.
    std::vector<std::string> mine;
    bool listed = false;
    for (const auto& l : log.lines()) {
      if (l.find("\"method\":\"tools/list\"") != std::string::npos) listed = true;
      if (!l.starts_with("[mcp:v] got: ")) mine.push_back(l);
    }
    EXPECT_EQ(mine, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log}) << c.args.back();
    EXPECT_EQ(listed, c.asked_tools) << c.args.back();
  }
  LogLines log;
  auto refused = spawn_mcp_server("v", fake_mcp({"serve", "--list-error", R"({"code":-32601,"message":"nope"})"}),
                                  log.options());
  // An error reply to tools/list fails the whole start, unlike a malformed list, which just yields
  // no tools.
  EXPECT_EQ(refused, std::unexpected(std::string("MCP 服务「v」：要工具列表失败：它不认识这个方法（nope）")));
  // Polled because the job may end shortly after the failed start has returned.
  EXPECT_TRUE(test::wait_for([] { return live_mcp_jobs() == 0; }));
}

TEST(McpServer, StartFailuresLeaveNothingRunning) {
  LogLines log;
  ServerConfig missing;
  missing.command = "velmo-no-such-program";
  auto r = spawn_mcp_server("m", missing, log.options());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("起不来（命令 `velmo-no-such-program`）："));
  EXPECT_THAT(r.error(), HasSubstr("。检查一下这个命令装了没、路径对不对"));

  auto exited = spawn_mcp_server("e", fake_mcp({"exit"}), log.options());
  ASSERT_FALSE(exited.has_value());
  // The exit races with the first write: the client notices either that the server has gone or
  // that the pipe no longer takes data.
  EXPECT_THAT(exited.error(), AnyOf(std::string("MCP 服务已经退出了"), StartsWith("写不进去：")));

  McpOptions quick = log.options();
  // The message gives whole seconds, so a limit of 300 ms reads as 0.
  quick.limits.initialize = 300ms;
  auto silent = spawn_mcp_server("s", fake_mcp({"silent"}), quick);
  EXPECT_EQ(silent, std::unexpected(std::string("等了 0 秒没反应")));
  EXPECT_TRUE(test::wait_for([] { return live_mcp_jobs() == 0; }));
}

// Runs with the default limits, so this test really takes about 20 seconds.
TEST(McpServer, NeverAnsweringInitializeFailsAfterTheReal20Seconds) {
  LogLines log;
  auto silent = spawn_mcp_server("s", fake_mcp({"silent"}), log.options());
  EXPECT_EQ(silent, std::unexpected(std::string("等了 20 秒没反应")));
  EXPECT_TRUE(test::wait_for([] { return live_mcp_jobs() == 0; }));
}

TEST(McpServer, ExitMidCallFailsEveryWaitingRequestAtOnceAndQuotesStderr) {
  LogLines log;
  auto s = spawn_mcp_server("d", fake_mcp({"serve"}), log.options());
  ASSERT_TRUE(s.has_value()) << s.error();
  // A request blocks its caller, so the two held calls need threads of their own while this one
  // sends "die".
  auto a = std::async(std::launch::async, [&] { return call(*s, "hold", {}, 600s); });
  auto b = std::async(std::launch::async, [&] { return call(*s, "hold", {}, 600s); });
  auto c = call(*s, "die", {}, 600s);
  const std::string closed = "MCP 服务已经退出了";
  EXPECT_EQ(c, std::unexpected(closed));
  // A call whose line the writer had not handed over before the server went finds the pipe closed
  // instead (on a loaded machine its thread can start after "die" went out); either way it ends now.
  for (auto* held : {&a, &b}) {
    const auto ended = held->get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_THAT(ended.error(), ::testing::AnyOf(::testing::Eq(closed), ::testing::StartsWith("写不进去：")));
  }
  // A call made after the exit fails with the same text instead of waiting for its 600 s.
  EXPECT_EQ(call(*s, "echo", {}, 600s), std::unexpected(closed));
  // Stderr is read apart from the replies, so the last words may arrive after the calls have
  // failed; `failure_text` quotes them once they are in the tail.
  ASSERT_TRUE(test::wait_for([&] { return s->channel().stderr_tail().size() == 1; }));
  EXPECT_EQ(s->failure_text("调工具 echo 失败：" + closed),
            "MCP 服务「d」：调工具 echo 失败：MCP 服务已经退出了\n它自己最后说了：\n要退出了");
}

// Resident memory in kB as Linux reports it. `stol` skips the blanks after the six characters of
// "VmRSS:" and stops before the unit; 0 means the line was not found.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

TEST(McpServer, StderrFloodReachesTheLogAtABoundedRateAndCallsGoOnWithFlatMemory) {
  // Atomic, so the sink can add to it from another thread while the test reads it.
  std::atomic<size_t> logged_bytes{0};
  LogLines summaries;
  McpOptions options;
  auto summary_sink = summaries.options().log;
  options.log = [&](std::string_view line) {
    if (!line.starts_with("[mcp:fl] ")) return;
    logged_bytes += line.size();
    // Just the summary lines are stored. Keeping the flood's other lines would add to the memory
    // measured below.
    if (line.find("行没有打印") != std::string_view::npos) summary_sink(line);
  };
  auto s = spawn_mcp_server("fl", fake_mcp({"serve"}), options);
  ASSERT_TRUE(s.has_value()) << s.error();
  // Taken after the handshake, so the cost of starting the server is not counted as growth.
  const long before = rss_kib();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(first_text(call(*s, "flood")), "flooding");
  // Answers must still come back, and match their own request, after the flood has been set off.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(first_text(call(*s, "echo", {{"i", i}})), fmt::format("{{\"i\":{}}}", i));
  // 101 MiB go through: the tail keeps the last line, the log a share within its budget and a count
  // of the rest once the server is quiet.
  ASSERT_TRUE(test::wait_for([&] { return s->channel().stderr_tail().back() == "flood done"; }));
  ASSERT_TRUE(summaries.wait_for_part("行没有打印", 120s));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The budget is one burst plus the rate times the elapsed seconds, doubled for slack. With 10
  // seconds elapsed the limit is 2 × (burst + 10 × rate), so a slow machine is allowed
  // proportionally more.
  EXPECT_LE(static_cast<double>(logged_bytes.load()), 2.0 * (kMcpStderrLogBurst + kMcpStderrLogBytesPerSecond * seconds));
#ifndef __SANITIZE_ADDRESS__  // the sanitizer keeps freed blocks in quarantine
  // The limit is 49152 kB against 103424 kB of flood, so holding even half of the stream in memory
  // would fail.
  EXPECT_LT(rss_kib() - before, 48 * 1024) << "kB grown while 101 MiB went through";
#else
  (void)before;
#endif
}

TEST(McpServer, AServerThatStopsReadingTimesOutAndIsStillKilled) {
  LogLines log;
  McpOptions options = log.options();
  // Short limits, because both the stuck write and the stop have to run into them here.
  options.limits.write_wait = 200ms;
  options.limits.grace = 200ms;
  auto s = spawn_mcp_server("deaf", fake_mcp({"serve"}), options);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(first_text(call(*s, "deaf")), "deaf now");
  // One MiB is far more than a pipe holds by default on Linux, so the write cannot finish once the
  // server has stopped reading. The 300 ms timeout again reads as 0 seconds.
  EXPECT_EQ(call(*s, "echo", {{"big", std::string(1u << 20, 'b')}}, 300ms),
            std::unexpected(std::string("等了 0 秒没反应")));
  // The server is moved into the call, so `s` must not be used afterwards.
  kill_mcp_server(std::move(*s), options);
  EXPECT_TRUE(test::wait_for([] { return live_mcp_jobs() == 0; }));
}

TEST(McpServer, KillEndsTheWholeTreeAndReturnsOnceTheServerExits) {
  LogLines log;
  auto s = spawn_mcp_server("g", fake_mcp({"serve"}), log.options());
  ASSERT_TRUE(s.has_value()) << s.error();
  const pid_t grandchild = std::stoi(first_text(call(*s, "grandchild")));
  ASSERT_GT(grandchild, 0);
  // Signal 0 delivers nothing and just tests whether the process exists. This check proves the
  // grandchild was running, so that its absence later means something.
  ASSERT_EQ(::kill(grandchild, 0), 0);
  kill_mcp_server(std::move(*s), log.options());
  // Polled, since a killed process keeps its pid until it has been reaped.
  EXPECT_TRUE(test::wait_for([&] { return ::kill(grandchild, 0) != 0; }));

  // A server that exits by itself during the grace ends the stop early.
  McpOptions patient = log.options();
  // With a grace of 60 s, finishing in under 30 s shows that the stop did not wait the grace out.
  patient.limits.grace = 60s;
  auto leaving = spawn_mcp_server("l", fake_mcp({"serve"}), patient);
  ASSERT_TRUE(leaving.has_value()) << leaving.error();
  EXPECT_EQ(first_text(call(*leaving, "leave")), "bye");
  const auto t0 = std::chrono::steady_clock::now();
  kill_mcp_server(std::move(*leaving), patient);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(test::wait_for([] { return live_mcp_jobs() == 0; }));
}

// `LANG` must carry the configured value, while `PYTHONUTF8` and `LC_ALL` are not in the
// configuration and so show the pairs added at the start.
TEST(McpServer, EverythingGetsConfigEnvOverSuitePairsAndItsLogsAreLogged) {
  LogLines log;
  ServerConfig cfg = peer_server("server-everything", {"stdio"});
  cfg.env = {{"LANG", "zh_CN.UTF-8"}, {"VELMO_MARK", "tok-123"}};
  auto s = spawn_mcp_server("万物", cfg, log.options());
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_GT(s->tools().size(), 5u);
  const Json env = Json::parse(first_text(call(*s, "get-env")));
  EXPECT_EQ(env["VELMO_MARK"], "tok-123");
  EXPECT_EQ(env["LANG"], "zh_CN.UTF-8");
  EXPECT_EQ(env["PYTHONUTF8"], "1");
  EXPECT_EQ(env["LC_ALL"], "C.UTF-8");

  ASSERT_TRUE(call(*s, "toggle-simulated-logging").has_value());
  EXPECT_TRUE(log.wait_for_prefix("[mcp:万物] {\"data\":"));
  // The configured value does come back in the get-env result, but neither that reply nor the
  // start may write it to the log.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("tok-123"), std::string::npos) << l;
}

TEST(McpServer, FilesystemServerReadsChineseFilesAndHonoursTheWorkingFolder) {
  LogLines log;
  // Canonical, because the server may report its folder with symbolic links resolved and the text
  // is compared.
  const fs::path dir = fs::canonical(test::fresh_dir("fsroot"));
  test::write_file(dir / "说明.txt", "你好，世界\n");
  // The relative "." makes the working folder visible: the allowed directory the server reports is
  // wherever it was started.
  ServerConfig cfg = peer_server("server-filesystem", {"."});
  cfg.cwd = dir.string();
  auto s = spawn_mcp_server("fs", cfg, log.options());
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->tools().size(), 14u);
  EXPECT_EQ(first_text(call(*s, "read_text_file", {{"path", (dir / "说明.txt").string()}})), "你好，世界\n");
  EXPECT_THAT(first_text(call(*s, "list_allowed_directories")), HasSubstr(dir.string()));

  // A blank working folder is no working folder: the server starts in ours.
  cfg.cwd = "  ";
  auto here = spawn_mcp_server("fs2", cfg, log.options());
  ASSERT_TRUE(here.has_value()) << here.error();
  EXPECT_THAT(first_text(call(*here, "list_allowed_directories")), HasSubstr(fs::current_path().string()));
}

// While the "ask" call is pending, the server sends requests of its own to the client. The client
// must answer them before the call can finish, so waiting for a reply must not stop it from
// handling incoming requests.
TEST(McpServer, SdkServerRequestsGetPingAnsweredAndSamplingRefused) {
  LogLines log;
  ServerConfig cfg;
  cfg.command = "node";
  cfg.args = {test::peers_dir() + "/../ask-server.mjs"};
  auto s = spawn_mcp_server("ask", cfg, log.options());
  ASSERT_TRUE(s.has_value()) << s.error();
  auto r = call(*s, "ask");
  ASSERT_TRUE(r.has_value()) << r.error();
  // The tool's result reports what the server got back: an empty object for the ping, then the
  // method-not-found error for sampling.
  EXPECT_EQ((*r)["content"][0]["text"], "ping: {}");
  EXPECT_EQ((*r)["content"][1]["text"],
            "sampling: -32601 MCP error -32601: 客户端（velmo）没实现 sampling/createMessage，请用别的方式完成");
}

}  // namespace
}  // namespace velmo
