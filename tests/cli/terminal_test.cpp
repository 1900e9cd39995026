// The terminal with the fake CLI in its pseudo terminal: what it is given, input, resizes, output
// chunks, and that every end leaves nothing running.
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "cli_fixture.h"
#include "core/base64.h"
#include "core/config.h"
#include "core/data_root.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;

class Terminal : public CliFixture {
 protected:
  // Every "pty-data" chunk so far, decoded and joined.
  std::string output() const {
    std::string out;
    for (auto& e : bus.of("pty-data")) out += base64_decode(e["data"].get<std::string>()).value_or("<bad base64>");
    return out;
  }
  bool output_has(const std::string& needle) {
    return bus.wait([&] { return output().find(needle) != std::string::npos; });
  }
  std::size_t prompts() const {
    std::size_t n = 0;
    const std::string out = output();
    for (auto at = out.find("fake> "); at != std::string::npos; at = out.find("fake> ", at + 1)) ++n;
    return n;
  }
  // Starts a terminal and waits for the fake's prompt.
  void spawn() {
    const std::size_t before = prompts();
    auto r = pty_spawn(host, options);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(bus.wait([&] { return prompts() > before; }));
  }
};

TEST_F(Terminal, CommandsWithoutATerminalDoNothing) {
  pty_write(host, "x");
  EXPECT_TRUE(pty_resize(host, 100, 30));
  kill_pty_session(host);
  EXPECT_TRUE(bus.all().empty());
}

TEST_F(Terminal, ManagedAndNativeStarts) {
  save_test_settings();
  for (bool native : {false, true}) {
    if (native) ::setenv(kCliNativeEnvVar, "1", 1);
    fs::remove(trace_);
    fs::remove(claude_home_dir() / ".claude.json");
    spawn();
    const Json t = start_trace();
    EXPECT_EQ(t["argv"].size(), 1u);
    EXPECT_EQ(t["tty"], Json::parse("[true,true,true]"));
    EXPECT_EQ(t["sid"], t["pid"]);  // the leader of its own session
    EXPECT_EQ(t["size"], Json::parse("[24,80]"));
    EXPECT_EQ(t["cwd"], workspace_dir().string());
    EXPECT_FALSE(t["env"]["TERM"].is_null());
    EXPECT_EQ(t["env"]["DISABLE_AUTOUPDATER"], "1");
    EXPECT_EQ(t["env"]["CLAUDE_CONFIG_DIR"].is_null(), native);
    EXPECT_EQ(t["token_sha256"].is_null(), native);
    if (!native) {
      EXPECT_EQ(t["token_sha256"], sha256_hex(kDummyToken));
    }
    EXPECT_EQ(fs::exists(claude_home_dir() / ".claude.json"), !native);
    const std::string cmdline = read_file_or_empty(fmt::format("/proc/{}/cmdline", t["pid"].get<int>()));
    EXPECT_EQ(cmdline.find(kDummyToken), std::string::npos);
    kill_pty_session(host);
    EXPECT_TRUE(process_gone(t["pid"].get<int>()));
  }
}

TEST_F(Terminal, TermDefaultsWhenAbsent) {
  save_test_settings();
  const char* saved = std::getenv("TERM");
  const std::string old = saved ? saved : "";
  ::unsetenv("TERM");
  spawn();
  EXPECT_EQ(start_trace()["env"]["TERM"], "xterm-256color");
  if (saved) ::setenv("TERM", old.c_str(), 1);
}

TEST_F(Terminal, InputAndResizes) {
  save_test_settings();
  spawn();
  pty_write(host, "中文\r");
  EXPECT_TRUE(output_has("IN " + hex_of("中文\r")));
  const auto chunks = bus.count("pty-data");
  pty_write(host, "");
  ASSERT_TRUE(pty_resize(host, 100, 30));
  EXPECT_TRUE(output_has("SIZE 30 100"));
  // The empty write sent nothing: the next thing out is the size report.
  EXPECT_EQ(output().find("IN \r\n"), std::string::npos);
  EXPECT_GT(bus.count("pty-data"), chunks);

  auto refused = pty_resize(host, 0, 30);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("调整终端尺寸失败：")) << refused.error();
  pty_write(host, "k");
  EXPECT_TRUE(output_has("IN 6b"));
  EXPECT_EQ(output().find("SIZE 30 0"), std::string::npos);
}

TEST_F(Terminal, CookedInputGoesThroughTheLineDiscipline) {
  save_test_settings();
  mode("cooked");
  spawn();
  pty_write(host, "中\x7fx\r");
  EXPECT_TRUE(output_has("LINE " + hex_of("x") + "\r")) << output();
}

TEST_F(Terminal, ChunksStayWithinTheBufferAndJoinExactly) {
  save_test_settings();
  mode("big");
  spawn();
  std::string expected(8191, 'a');
  expected += "中";
  expected += std::string(9000 - expected.size(), 'b');
  ASSERT_TRUE(output_has(expected));
  for (auto& e : bus.of("pty-data")) {
    EXPECT_LE(base64_decode(e["data"].get<std::string>())->size(), kPtyReadBytes);
  }
  EXPECT_TRUE(output().starts_with(expected));
}

TEST_F(Terminal, EveryEndTakesTheWholeTree) {
  save_test_settings();
  mode("shell");
  const fs::path pids = fresh_dir("pids");
  enum class End { kill, spawn, shutdown };
  for (End end : {End::kill, End::spawn, End::shutdown}) {
    kill_pty_session(host);
    ASSERT_TRUE(wait_cli_readers_idle(std::chrono::seconds(60)));
    const auto exits_before = bus.count("pty-exit");
    ASSERT_TRUE(pty_spawn(host, options));
    const fs::path f = pids / std::to_string(static_cast<int>(end));
    pty_write(host, "sleep 1000 & echo $! >> " + f.string() + "\r");
    pty_write(host, "nohup sleep 1000 >/dev/null 2>&1 & echo $! >> " + f.string() + "\r");
    pty_write(host, "setsid sleep 1000 & echo $! >> " + f.string() + "\r");
    std::vector<pid_t> started;
    ASSERT_TRUE(eventually([&] {
      std::istringstream in(read_file_or_empty(f));
      started.clear();
      for (long p; in >> p;) started.push_back(static_cast<pid_t>(p));
      return started.size() == 3;
    }));
    if (end == End::kill) kill_pty_session(host);
    if (end == End::spawn) {
      ::unsetenv("FAKE_CLI_MODE");
      ASSERT_TRUE(pty_spawn(host, options));
      mode("shell");
    }
    if (end == End::shutdown) {
      stop_all_cli_sessions(host);
      kill_pty_session(host);
    }
    for (pid_t p : started) EXPECT_TRUE(process_gone(p)) << p;
    // The stopped terminal's reader reports its end once.
    ASSERT_TRUE(bus.wait([&] { return bus.count("pty-exit") == exits_before + 1; }));
  }
  kill_pty_session(host);
  ASSERT_TRUE(wait_cli_readers_idle(std::chrono::seconds(60)));
  EXPECT_EQ(bus.count("pty-exit"), 4u);  // three shells and the terminal that replaced one
  for (auto& e : bus.of("pty-exit")) EXPECT_TRUE(e.is_null());
}

// The commands hand a job's end to the host's background and return without waiting for it: a new
// start takes the running terminal out and starts its own, and so does a kill. The kill order goes
// out at once, so the old job's processes die even before the background gets to its end, which
// then only waits for them and lets the job go.
TEST_F(Terminal, EndsRunInTheBackgroundTheCommandsDoNotWait) {
  save_test_settings();
  mode("shell");
  std::vector<std::function<void()>> queued;
  CliHost later{sessions, pty, bus, [&](std::function<void()> end) { queued.push_back(std::move(end)); }};
  const fs::path pids = fresh_dir("pids");
  const auto run_a_sleeper = [&](const std::string& name) {
    const fs::path f = pids / name;
    pty_write(later, "sleep 1000 & echo $! > " + f.string() + "\r");
    pid_t pid = 0;
    EXPECT_TRUE(eventually([&] { return (pid = static_cast<pid_t>(std::atol(read_file_or_empty(f).c_str()))) > 0; }));
    return pid;
  };
  ASSERT_TRUE(pty_spawn(later, options));
  const pid_t first = run_a_sleeper("first");
  ASSERT_TRUE(pty_spawn(later, options));
  EXPECT_EQ(queued.size(), 1u) << "the start waited for the old terminal's end";
  // The kill order went out with the command: the old terminal's processes die before its end runs.
  EXPECT_TRUE(process_gone(first)) << "the old terminal ran on until its end ran";
  const pid_t second = run_a_sleeper("second");
  pty_kill(later);
  EXPECT_EQ(queued.size(), 2u) << "the kill waited for the terminal's end";
  EXPECT_TRUE(process_gone(second)) << "the killed terminal ran on until its end ran";
  EXPECT_FALSE(**pty.lock());
  for (auto& end : queued) end();
  EXPECT_TRUE(process_gone(first));
  EXPECT_TRUE(process_gone(second));
}

TEST_F(Terminal, AFailedSpawnLeavesTheRunningOneAlone) {
  save_test_settings();
  spawn();
  const Json first = start_trace();
  fs::remove(config_file_path());
  EXPECT_EQ(pty_spawn(host, options).error(), "尚未配置 API 信息，请先完成设置");
  save_test_settings();
  options.cli_dir = fresh_dir("nocli");
  EXPECT_EQ(pty_spawn(host, options).error(), "找不到内置 CLI（claude）。请重新安装客户端，或联系开发者重新构建安装包");
  pty_write(host, "z");
  EXPECT_TRUE(output_has("IN 7a"));
  EXPECT_EQ(::kill(first["pid"].get<int>(), 0), 0);
}

}  // namespace
}  // namespace velmo::test
