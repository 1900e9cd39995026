#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "app/commands/remote_commands.h"
#include "app/setup.h"
#include "app_test_support.h"
#include "core/service_endpoint.h"
#include "fakes/fake_relay.h"
#include "fakes/maker_service.h"
#include "core/data_root.h"
#include "core/json.h"
#include "support/test_env.h"
#include "update/apply_state.h"
#include "update/boot_progress.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// The start-up synchronisation's lines when the build names no service host.
const std::string kNoServiceLines =
    "[service] 这个版本没有配置服务端地址：技能和规则不做启动同步，联网搜索、手机远程和诊断上报也用不了（其余功能照常）\n";

// setup_app in a child (the data root is once per process), waiting for the background work it
// started; returns title, stdout and stderr. `service` is the maker's service the app is given.
std::string run_setup(const fs::path& root, const fs::path& local,
                      const std::function<void(App&)>& prepare = {}) {
  return test::run_in_child([&] {
    ::setenv("VELMO_DATA_DIR", root.c_str(), 1);
    ::setenv("LOCALAPPDATA", local.c_str(), 1);
    TaskPool pool;
    App app(pool);
    test::FakeShell shell;
    app.shell = &shell;
    if (prepare) prepare(app);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    setup_app(app);
    pool.join();
    focus_main_window(app);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return shell.title + "\x1f" + (shell.presented.empty() ? "" : shell.presented[0]) + "\x1f" + out + "\x1f" + err;
  });
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

TEST(Setup, CreatesTheFoldersAndReportsTheDataRoot) {
  if (data_root()) GTEST_SKIP() << "the data root is already fixed in this process; run the case on its own";
  const fs::path root = test::fresh_dir("root") / "数据";
  const fs::path local = test::fresh_dir("local");
  const fs::path state = local / "VelmoCode" / "update-state";
  ApplyState pending;
  pending.version = "1.52.0";
  pending.health_file = (state / "health.json").string();
  ASSERT_TRUE(write_apply_state(state / "active.json", pending));
  auto parts = split(run_setup(root, local), '\x1f');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "Velmo Diza");  // no coding CLI beside the test binary
  EXPECT_EQ(parts[1], "main");
  EXPECT_EQ(parts[2], "[paths] 客户端数据根目录：" + root.string() + "\n" + kNoServiceLines);
  EXPECT_EQ(parts[3], "");
  for (const char* d : {"app-data", "claude-home", "claude-home/skills", "workspace", "输出", "webview2", "logs",
                        "logs/archived", "logs/trash"})
    EXPECT_TRUE(fs::is_directory(root / d)) << d;
  EXPECT_EQ(parse_boot_progress(test::read_file_or_empty(state / "boot-progress.json"))->stages,
            std::vector<std::string>{"rust_ready"});
}

TEST(Setup, UnusableDataRootIsReportedFolderByFolderAndSetUpGoesOn) {
  if (data_root()) GTEST_SKIP() << "the data root is already fixed in this process; run the case on its own";
  const fs::path blocker = test::fresh_dir("ro") / "file";
  test::write_file(blocker, "x");
  const fs::path root = blocker / "root";  // below a regular file: nothing can be created
  auto parts = split(run_setup(root, test::fresh_dir("local")), '\x1f');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2], "[paths] 客户端数据根目录：" + root.string() + "\n" + kNoServiceLines);
  size_t paths = 0, history = 0;
  for (const auto& line : split(parts[3], '\n')) {
    if (line.empty()) continue;
    if (line.starts_with("[paths] 创建目录失败（")) ++paths;
    else if (line.starts_with("[history] 创建目录失败（")) ++history;
    else ADD_FAILURE() << line;
  }
  EXPECT_EQ(paths, 8u);
  EXPECT_EQ(history, 3u);
  EXPECT_NE(parts[3].find("[paths] 创建目录失败（" + root.string() + "）："), std::string::npos) << parts[3];
}

// With the service reachable, a fresh start installs the published skills and rules before anyone
// asks: the skills folder and the rules file hold them.
TEST(Setup, StartsTheSkillsAndRulesSync) {
  if (data_root()) GTEST_SKIP() << "the data root is already fixed in this process; run the case on its own";
  const fs::path root = test::fresh_dir("root-sync");
  auto parts = split(run_setup(root, test::fresh_dir("local"),
                               [&](App& app) {
                                 static fakes::MakerService svc;  // outlives the pool's work
                                 svc.publish_skills(4, {{"pdf/SKILL.md", "---\nname: PDF\n---\n读 PDF"}});
                                 svc.publish_rules(6, "# 规矩");
                                 app.service = ServiceEndpoint{svc.base_url(), true};
                               }),
                     '\x1f');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2], "[paths] 客户端数据根目录：" + root.string() +
                          "\n[skills] 启动同步：已更新到 v4（1 个文件）\n[rules] 启动同步：规则已更新到 v6（8 字节）\n");
  EXPECT_EQ(test::read_file_or_empty(root / "claude-home" / "skills" / "pdf" / "SKILL.md"), "---\nname: PDF\n---\n读 PDF");
  EXPECT_TRUE(test::read_file_or_empty(root / "claude-home" / "VELMO.md").ends_with("\n# 规矩"));
  EXPECT_TRUE(fs::exists(root / "app-data" / "skills.json"));
  EXPECT_TRUE(fs::exists(root / "app-data" / "rules.json"));
}

// Temporary files of writes killed in an earlier run are gone after the start; those of a running
// writer, and anything in the user's workspace, are left alone.
TEST(Setup, SweepsTheTemporariesOfInterruptedWrites) {
  if (data_root()) GTEST_SKIP() << "the data root is already fixed in this process; run the case on its own";
  const fs::path root = test::fresh_dir("root-sweep");
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  auto temp = [](const char* target, pid_t pid) { return fmt::format(".{}.velmo-tmp-{}-1-0", target, pid); };
  const fs::path stale[] = {
      root / "app-data" / temp("config.json", gone),
      root / "checkpoints" / "k1" / "files" / "3" / "src" / temp("main.rs", gone),
      root / "checkpoints" / "k1" / temp("index.jsonl", gone),
      root / "logs" / temp("session-owners.json", gone),
  };
  const fs::path kept[] = {
      root / "app-data" / temp("usage.json", ::getppid()),  // a running writer's
      root / "workspace" / temp("notes.md", gone),          // the workspace is the user's
  };
  for (const auto& p : stale) test::write_file(p, "partial");
  for (const auto& p : kept) test::write_file(p, "partial");
  auto parts = split(run_setup(root, test::fresh_dir("local")), '\x1f');
  ASSERT_EQ(parts.size(), 4u);
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(root / "checkpoints" / "k1" / "files" / "3" / "src"));
}

// A shell step that the end of an earlier run cut short is recorded at the start, in whichever
// session it was, before that session is resumed; its session says so when it starts.
TEST(Setup, RecordsTheStepsAnEarlierRunCutShort) {
  if (data_root()) GTEST_SKIP() << "the data root is already fixed in this process; run the case on its own";
  const fs::path root = test::fresh_dir("root-recover");
  const fs::path ws = test::fresh_dir("ws");
  const fs::path session = root / "checkpoints" / "a5";
  test::write_file(ws / "a.txt", "after");  // changed before the cut: before the mark's last refresh
  test::write_file(session / "files" / "1" / "a.txt", "before");
  test::write_file(session / "files" / "1.step",
                   Json{{"n", 1}, {"tool", "bash"}, {"label", "bash make"}, {"workspace", ws.string()}}.dump());
  auto parts = split(run_setup(root, test::fresh_dir("local")), '\x1f');
  ASSERT_EQ(parts.size(), 4u);
  const std::string said =
      "上次第 1 步（bash make）没做完就中断了，已按留下的备份记成检查点（1 个文件和备份不一样），需要时可以撤销。";
  EXPECT_EQ(parts[3], "[session] a5：" + said + "\n");
  EXPECT_NE(test::read_file_or_empty(session / "index.jsonl").find("bash make（改了 1 个文件）"), std::string::npos);
  EXPECT_EQ(test::read_file_or_empty(session / "recovered.json"), Json::array({said}).dump());
}

// With remote mode stored on, set-up starts the phone relay: the relay is asked for the phone's
// commands without anyone opening the remote settings.
TEST(Setup, StartsThePhoneRelay) {
  if (data_root()) GTEST_SKIP() << "the data root is already fixed in this process; run the case on its own";
  const fs::path root = test::fresh_dir("root-relay");
  const fs::path local = test::fresh_dir("local");
  const std::string out = test::run_in_child([&] {
    ::setenv("VELMO_DATA_DIR", root.c_str(), 1);
    ::setenv("LOCALAPPDATA", local.c_str(), 1);
    static fakes::FakeRelay relay("desk-token");  // outlives the loops
    test::write_file(root / "app-data" / "remote.json",
                     Json{{"enabled", true}, {"relay", relay.base_url()}, {"token", "desk-token"}}.dump());
    TaskPool pool;
    App app(pool);
    test::FakeShell shell;
    app.shell = &shell;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    setup_app(app);
    const bool pulled = relay.wait_for([&] { return relay.count("/pull") > 0; });
    stop_relay(app);
    pool.join();
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    return std::string(pulled ? "pulled" : "never pulled");
  });
  EXPECT_EQ(out, "pulled");
}

}  // namespace
}  // namespace velmo
