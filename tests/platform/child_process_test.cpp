// Children run as a job: their own process group, output on two pipes, the environment on top of
// ours, and nothing of the group left once the run has ended by exit, time-out or stop.
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildCommand sh(std::string script, fs::path workdir = {}) {
  ChildCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.workdir = std::move(workdir);
  return c;
}

// A process is gone when it no longer exists or is only a zombie waiting for whoever adopted it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return process_gone(pid);
}

pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

fs::path scratch(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("velmo-child-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(ChildProcess, ExitCodesStreamsAndStandardInput) {
  struct Row {
    const char* script;
    int code;
    const char* out;
    const char* err;
  };
  const Row rows[] = {
      {"echo hi", 0, "hi\n", ""},
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"cat; echo after", 0, "after\n", ""},                // standard input is /dev/null: no hang
      {"kill -SEGV $$", 128 + SIGSEGV, "", ""},             // a death by signal reads as 128 + signal
      {"printf '\\377\\376'", 0, "\xFF\xFE", ""},            // bytes come back raw
  };
  for (const auto& row : rows) {
    auto run = run_in_job(sh(row.script), 5s, nullptr);
    ASSERT_TRUE(run) << row.script << ": " << run.error();
    EXPECT_EQ(run->end, JobRun::End::Exited) << row.script;
    EXPECT_EQ(run->exit_code, row.code) << row.script;
    EXPECT_EQ(run->out, row.out) << row.script;
    EXPECT_EQ(run->err, row.err) << row.script;
  }
}

TEST(ChildProcess, RunsInTheWorkdirWithTheGivenEnvironmentInOwnGroup) {
  const fs::path dir = scratch("env");
  ChildCommand c = sh("pwd; echo \"$A|$B\"; [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo leader", dir);
  c.env = {{"A", "first"}, {"B", "b"}, {"A", "second"}};
  auto run = run_in_job(c, 5s, nullptr);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, fs::canonical(dir).string() + "\nsecond|b\nleader\n");
  fs::remove_all(dir);
}

TEST(ChildProcess, StartFailuresAreErrorsAndLeaveNothing) {
  auto missing_dir = run_in_job(sh("echo x", "/no/such/folder/here"), 5s, nullptr);
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().starts_with("/no/such/folder/here：")) << missing_dir.error();
  EXPECT_NE(missing_dir.error().find("(os error 2)"), std::string::npos) << missing_dir.error();

  ChildCommand missing_program;
  missing_program.program = "velmo-no-such-program-here";
  auto r = run_in_job(missing_program, 5s, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("velmo-no-such-program-here：")) << r.error();
}

TEST(ChildProcess, LargeOutputOnBothPipesDoesNotBlockAndIsCappedInMemory) {
  // 1 MiB on each stream at once: a reader of one pipe only would deadlock here.
  auto run = run_in_job(sh("head -c 1048576 /dev/zero | tr '\\0' a & head -c 1048576 /dev/zero | tr '\\0' b >&2; wait"),
                        10s, nullptr, kStopTick, 1000);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, std::string(1000, 'a'));  // drained to the end, kept up to the cap
  EXPECT_EQ(run->err, std::string(1000, 'b'));
}

TEST(ChildProcess, TimeOutKillsTheWholeGroupIncludingAGrandchild) {
  const fs::path dir = scratch("timeout");
  // The shell starts a grandchild that records its pid and would outlive the shell.
  const auto started = std::chrono::steady_clock::now();
  auto run = run_in_job(sh("sh -c 'echo $$ > grandchild.pid; exec sleep 30' & echo partial; sleep 30", dir), 400ms,
                        nullptr);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->end, JobRun::End::TimedOut);
  EXPECT_TRUE(run->out.empty());  // output of an ended run is dropped
  EXPECT_LT(took, 5s);
  const pid_t grandchild = read_pid(dir / "grandchild.pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, 2s)) << grandchild;
  fs::remove_all(dir);
}

TEST(ChildProcess, ABackgroundProcessEndsWithTheCommand) {
  const fs::path dir = scratch("background");
  // Its output goes to a file, so the pipes close when the shell exits.
  auto run = run_in_job(sh("sleep 30 > /dev/null 2>&1 & echo $! > bg.pid; echo done", dir), 10s, nullptr);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->end, JobRun::End::Exited);
  EXPECT_EQ(run->out, "done\n");
  const pid_t bg = read_pid(dir / "bg.pid");
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(gone_within(bg, 2s)) << bg;

  // A background process that keeps the pipes open holds the run until the time-out ends it.
  auto held = run_in_job(sh("sleep 30 & echo $! > held.pid; echo done", dir), 400ms, nullptr);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->end, JobRun::End::TimedOut);
  const pid_t held_pid = read_pid(dir / "held.pid");
  ASSERT_GT(held_pid, 0);
  EXPECT_TRUE(gone_within(held_pid, 2s)) << held_pid;
  fs::remove_all(dir);
}

TEST(ChildProcess, TheStopFlagEndsARunOnTheNextTick) {
  std::atomic<bool> stop{false};
  std::thread raiser([&] {
    std::this_thread::sleep_for(200ms);
    stop.store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  auto run = run_in_job(sh("echo partial; sleep 30"), 60s, &stop);
  const auto took = std::chrono::steady_clock::now() - started;
  raiser.join();
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->end, JobRun::End::Stopped);
  EXPECT_TRUE(run->out.empty());
  EXPECT_LT(took, 2s);

  // Raised before the start: the command still starts, and the first tick ends it.
  const fs::path dir = scratch("prestop");
  auto pre = run_in_job(sh("echo $$ > started.pid; sleep 30", dir), 60s, &stop);
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->end, JobRun::End::Stopped);
  const pid_t shell = read_pid(dir / "started.pid");
  EXPECT_GT(shell, 0);  // it did run
  EXPECT_TRUE(gone_within(shell, 2s));
  fs::remove_all(dir);
}

TEST(ChildProcess, DiscardingAChildKillsItsGroup) {
  const fs::path dir = scratch("discard");
  pid_t grandchild = 0;
  {
    auto child = spawn_in_job(sh("sleep 30 & echo $! > gc.pid; sleep 30", dir));
    ASSERT_TRUE(child) << child.error();
    grandchild = read_pid(dir / "gc.pid");
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, 2s));
  fs::remove_all(dir);
}

std::map<std::string, std::string> as_map(const EnvPairs& pairs) { return {pairs.begin(), pairs.end()}; }

std::optional<std::string> no_env(const char*) { return std::nullopt; }

TEST(SuiteEnv, FixedPairsAndSuiteFoldersInFrontOfPath) {
  const fs::path dir = scratch("suite");
  const fs::path suite = dir / "suite.json";

  // No suite file and no Pandoc folder: the four fixed pairs, PATH untouched.
  const EnvPairs fixed = {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};
  EXPECT_EQ(apply_suite_env_with(suite, &no_env), fixed);
  EXPECT_EQ(apply_suite_env_with(std::nullopt, &no_env), fixed);

  fs::create_directories(dir / "install");                 // no "python" inside
  fs::create_directories(dir / "poppler" / "bin");
  std::ofstream(suite) << R"({"InstallDir": "  )" << (dir / "install").string() << R"(  ", "PopplerDir": [")"
                       << (dir / "poppler").string() << R"("], "LoDir": "   "})";
  EXPECT_EQ(read_suite_dir_in(suite, "LoDir"), std::nullopt);  // blank counts as missing
  EXPECT_EQ(read_suite_dir_in(suite, "Nope"), std::nullopt);

  static std::string own_path;
  own_path = "/usr/bin:/bin";
  auto with_path = +[](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "PATH") return own_path;
    return std::nullopt;
  };
  const std::string folders = (dir / "install").string() + ":" + (dir / "poppler" / "bin").string() + ":" +
                              (dir / "poppler").string();
  EXPECT_EQ(as_map(apply_suite_env_with(suite, with_path))["PATH"], folders + ":/usr/bin:/bin");
  own_path = "   ";  // a blank PATH of ours is left out
  const EnvPairs blank = apply_suite_env_with(suite, with_path);
  EXPECT_EQ(blank.size(), 5u);
  EXPECT_EQ(blank.back(), (std::pair<std::string, std::string>{"PATH", folders}));
  fs::remove_all(dir);
}

TEST(SuiteEnv, ErrorTextNamesThePlatform) {
  errno = ENOENT;
  EXPECT_EQ(last_os_error_with_context("终止 Job"), "终止 Job失败（Linux 错误码 2）");
}

}  // namespace
}  // namespace velmo::platform
