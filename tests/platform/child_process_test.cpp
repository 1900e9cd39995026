// Children run as a job: a keeper of their own session, the stream modes, the environment on top of
// ours, and nothing of the job left once the run has ended by exit, time-out, stop or our death.
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/test_env.h"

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

TEST(ChildProcess, RunsInTheWorkdirWithTheGivenEnvironmentInAnotherSession) {
  const fs::path dir = scratch("env");
  ChildCommand c = sh("pwd; echo \"$A|$B\"; cut -d' ' -f6 /proc/$$/stat", dir);
  c.env = {{"A", "first"}, {"B", "b"}, {"A", "second"}};
  auto run = run_in_job(c, 5s, nullptr);
  ASSERT_TRUE(run) << run.error();
  const std::string head = fs::canonical(dir).string() + "\nsecond|b\n";
  ASSERT_TRUE(run->out.starts_with(head)) << run->out;
  EXPECT_NE(std::stol(run->out.substr(head.size())), static_cast<long>(::getsid(0)));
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

  // Raised before the start: nothing starts.
  const fs::path dir = scratch("prestop");
  auto pre = run_in_job(sh("echo $$ > started.pid; sleep 30", dir), 60s, &stop);
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->end, JobRun::End::Stopped);
  EXPECT_FALSE(fs::exists(dir / "started.pid"));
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

// Everything a job leaves after a run shows up as a descendant of nobody we know, so the tests
// collect the pids the commands write down and check each one.
std::vector<pid_t> read_pids(const fs::path& file, size_t count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 500 && pids.size() < count; ++i) {
    pids.clear();
    std::ifstream in(file);
    pid_t pid = 0;
    while (in >> pid) pids.push_back(pid);
    if (pids.size() < count) std::this_thread::sleep_for(10ms);
  }
  return pids;
}

std::string read_all(int fd) {
  std::string all;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) all.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  return all;
}

TEST(Job, DaemonsAndDoubleForksAreEndedWithTheJob) {
  const fs::path dir = scratch("daemon");
  const struct {
    const char* script;
  } rows[] = {
      {"setsid sh -c 'echo $$ >> pids; exec sleep 60' >/dev/null 2>&1 & "
       "while [ ! -s pids ]; do sleep 0.01; done; exit 0"},
      {"( ( sh -c 'echo $$ >> pids; exec sleep 60' >/dev/null 2>&1 & ) & ) ; "
       "while [ ! -s pids ]; do sleep 0.01; done; exit 0"},
  };
  for (const auto& row : rows) {
    fs::remove(dir / "pids");
    const auto started = std::chrono::steady_clock::now();
    auto run = run_in_job(sh(row.script, dir), 30s, nullptr);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->end, JobRun::End::Exited) << row.script;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << row.script;
    const auto pids = read_pids(dir / "pids", 1);
    ASSERT_EQ(pids.size(), 1u) << row.script;
    EXPECT_TRUE(gone_within(pids[0], 2s)) << row.script;
  }
  fs::remove_all(dir);
}

TEST(Job, HasNoControllingTerminal) {
  const auto started = std::chrono::steady_clock::now();
  auto run = run_in_job(sh("cat /dev/tty"), 30s, nullptr);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->end, JobRun::End::Exited);
  EXPECT_NE(run->exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(Job, InputPipeAndInheritedStreams) {
  ChildCommand c = sh("cat; echo done >&2");
  c.in = StreamMode::Pipe;
  c.out = StreamMode::Pipe;
  c.err = StreamMode::Null;
  auto child = spawn_in_job(c);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->stderr_fd(), -1);
  ASSERT_GE(child->stdin_fd(), 0);
  ASSERT_EQ(::write(child->stdin_fd(), "echo\n", 5), 5);
  child->close_stdin();  // cat sees the end of its input
  EXPECT_EQ(read_all(child->stdout_fd()), "echo\n");
  EXPECT_EQ(child->wait_exit(10s), 0);

  // An inherited stream is ours: the child writes into the file we hold as standard output.
  const fs::path dir = scratch("inherit");
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ChildCommand inherit = sh("echo inherited");
  inherit.out = StreamMode::Inherit;
  auto inherited = spawn_in_job(inherit);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  ASSERT_TRUE(inherited) << inherited.error();
  EXPECT_EQ(inherited->stdout_fd(), -1);
  EXPECT_EQ(inherited->wait_exit(10s), 0);
  inherited->close_job();
  std::ifstream in(dir / "out.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "inherited");
  fs::remove_all(dir);
}

TEST(Job, TerminalModeGivesAControllingTerminalOfTheRequestedSize) {
  ChildCommand c = sh("tty; stty size; stty -a | grep -o -- '-\\?iutf8'; read line; echo \"got $line\"");
  c.terminal = TerminalSize{33, 101};
  auto child = spawn_in_job(c);
  ASSERT_TRUE(child) << child.error();
  const int pty = child->terminal_fd();
  ASSERT_GE(pty, 0);
  ASSERT_EQ(::write(pty, "hello\n", 6), 6);
  ASSERT_TRUE(child->wait_exit(10s).has_value());
  // The output stays readable after the command's end; EIO marks its end.
  const std::string all = read_all(pty);
  EXPECT_NE(all.find("/dev/pts/"), std::string::npos) << all;
  EXPECT_NE(all.find("33 101"), std::string::npos) << all;
  // Erasing in line mode takes whole UTF-8 characters from the first moment.
  EXPECT_NE(all.find("iutf8"), std::string::npos) << all;
  EXPECT_EQ(all.find("-iutf8"), std::string::npos) << all;
  EXPECT_NE(all.find("got hello"), std::string::npos) << all;
  EXPECT_EQ(child->peek_exit(), 0);
}

// A pseudo-terminal that cannot be made is named as such. In a mount namespace of its own, /dev/ptmx
// is /dev/null there: it opens but is no terminal master. Needs the right to make a namespace.
TEST(Job, ATerminalThatCannotBeMadeSaysSo) {
  const std::string got = test::run_in_child([] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("/dev/null", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0)
      return std::string("<no namespace>");
    ChildCommand c = sh("echo never");
    c.terminal = TerminalSize{24, 80};
    auto child = spawn_in_job(c);
    return child ? std::string("<started>") : child.error();
  });
  if (got == "<no namespace>") GTEST_SKIP() << "no mount namespace can be made here";
  EXPECT_TRUE(got.starts_with("创建终端失败：")) << got;
}

TEST(Job, TerminateEndsTheCommandAndReportsTheKill) {
  auto child = spawn_in_job(sh("sleep 60"));
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->peek_exit(), std::nullopt);
  const pid_t pid = child->pid();
  child->terminate_job();
  EXPECT_EQ(child->wait_exit(10s), 128 + SIGKILL);
  EXPECT_TRUE(gone_within(pid, 2s));
}

// The keeper lets go as soon as nothing of its job is left; while anything is, it stays. Orders to a
// keeper that is gone (its job over, or killed from inside the job) are dropped without a signal.
TEST(Job, TheKeeperGoesWithTheLastProcessOfItsJobAndLateOrdersAreHarmless) {
  auto done = spawn_in_job(sh("exit 3"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->wait_exit(10s), 3);
  EXPECT_TRUE(gone_within(done->keeper_pid(), 5s));
  done->terminate_job();
  EXPECT_EQ(done->peek_exit(), 3);

  const fs::path dir = scratch("keeper-stays");
  auto left = spawn_in_job(sh("sleep 60 & echo $! > bg.pid", dir));
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->wait_exit(10s), 0);
  const pid_t background = read_pid(dir / "bg.pid");
  ASSERT_GT(background, 0);
  EXPECT_FALSE(gone_within(left->keeper_pid(), 200ms));
  left->close_job();
  EXPECT_TRUE(gone_within(background, 2s));

  auto killed = spawn_in_job(sh("exec sleep 60"));  // the command is the sleep itself
  ASSERT_TRUE(killed) << killed.error();
  ::kill(killed->keeper_pid(), SIGKILL);
  EXPECT_EQ(killed->wait_exit(10s), 128 + SIGKILL);
  killed->terminate_job();  // a closed socket: no SIGPIPE ends this process
  ::kill(killed->pid(), SIGKILL);  // without its keeper the command is nobody's
  killed->close_job();
  fs::remove_all(dir);
}

// The owner dies without a chance to clean up: the keeper sees its control pipe close.
TEST(Job, EverythingEndsWhenTheOwnerIsKilled) {
  const fs::path dir = scratch("owner");
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    auto child = spawn_in_job(
        sh("sleep 60 & echo $! >> pids; setsid sleep 60 >/dev/null 2>&1 & echo $! >> pids; echo $$ >> pids; sleep 60",
           dir));
    if (!child) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  const auto pids = read_pids(dir / "pids", 3);
  ::kill(owner, SIGKILL);
  int status = 0;
  ::waitpid(owner, &status, 0);
  ASSERT_EQ(pids.size(), 3u);
  for (pid_t pid : pids) EXPECT_TRUE(gone_within(pid, 5s)) << pid;
  fs::remove_all(dir);
}

TEST(Job, TheTaskCapStopsForksBeyondIt) {
  if (!job_cap_available()) GTEST_SKIP() << "no writable cgroup with the pids controller here";
  const fs::path dir = scratch("cap");
  const unsigned before = job_task_limit();
  set_job_task_limit(16);
  // The shell is one task of the 16, so 15 sleepers start; the 16th fork fails and ends the shell.
  auto run = run_in_job(sh("for i in $(seq 40); do sleep 60 >/dev/null 2>&1 & echo $! >> pids; done", dir), 30s, nullptr);
  set_job_task_limit(before);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->end, JobRun::End::Exited);
  EXPECT_NE(run->exit_code, 0);
  EXPECT_NE(run->err.find("fork"), std::string::npos) << run->err;
  const auto pids = read_pids(dir / "pids", 15);
  EXPECT_EQ(pids.size(), 15u);
  for (pid_t pid : pids) EXPECT_TRUE(gone_within(pid, 5s)) << pid;
  fs::remove_all(dir);
}

// The cgroup of an ended job serves a later one, with the cap of the moment written into it. The
// next job's keeper waits in a cgroup of its own while a job runs, so two folders take turns.
TEST(Job, AnEndedJobsCgroupIsReusedWithTheCurrentCap) {
  if (!job_cap_available()) GTEST_SKIP() << "no writable cgroup with the pids controller here";
  const auto own_cgroup = [](unsigned limit) -> std::pair<std::string, std::string> {
    set_job_task_limit(limit);
    auto run = run_in_job(
        sh("dir=$(sed -n 's/^[0-9]*:pids:\\(.*\\)$/\\1/p' /proc/self/cgroup); echo $dir; "
           "cat /sys/fs/cgroup/pids$dir/pids.max 2>/dev/null || cat /sys/fs/cgroup$dir/pids.max"),
        10s, nullptr);
    if (!run || run->exit_code != 0) return {};
    const auto nl = run->out.find('\n');
    return {run->out.substr(0, nl), run->out.substr(nl + 1)};
  };
  const unsigned before = job_task_limit();
  std::vector<std::pair<std::string, std::string>> runs;
  for (unsigned limit : {before, before, 77u, before, before}) runs.push_back(own_cgroup(limit));
  set_job_task_limit(before);
  std::set<std::string> folders;
  for (size_t i = 0; i < runs.size(); ++i) {
    ASSERT_NE(runs[i].first.find("velmo-job-"), std::string::npos) << i << ": " << runs[i].first;
    EXPECT_EQ(runs[i].second, fmt::format("{}\n", i == 2 ? 77u : before)) << i;
    folders.insert(runs[i].first);
  }
  EXPECT_LE(folders.size(), 2u);
}

// A job takes this process's environment and folder as they are when it starts, not as they were
// when the first job started; the command's text may be far longer than one message.
TEST(Job, TakesTheEnvironmentAndFolderOfTheMomentAndLongCommands) {
  ASSERT_TRUE(run_in_job(sh("true"), 5s, nullptr));
  const fs::path dir = scratch("moment");
  const fs::path before = fs::current_path();
  ::setenv("VELMO_LATE_VARIABLE", "late", 1);
  fs::current_path(dir);
  auto run = run_in_job(sh("pwd; echo \"$VELMO_LATE_VARIABLE\""), 5s, nullptr);
  fs::current_path(before);
  ::unsetenv("VELMO_LATE_VARIABLE");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, fs::canonical(dir).string() + "\nlate\n");

  // One argument may hold at most 128 KiB.
  ChildCommand c = sh("printf %s \"$@\" | wc -c; printf %s \"$BIG\" | wc -c", {});
  c.args.push_back("_");
  for (int i = 0; i < 4; ++i) c.args.push_back(std::string(75000, 'x'));
  c.env = {{"BIG", std::string(100000, 'y')}};
  auto long_run = run_in_job(c, 10s, nullptr);
  ASSERT_TRUE(long_run) << long_run.error();
  EXPECT_EQ(long_run->out, "300000\n100000\n");
  fs::remove_all(dir);
}

// Jobs started from several threads at once each get their own command and output.
TEST(Job, StartsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &right] {
      for (int i = 0; i < 20; ++i) {
        auto run = run_in_job(sh(fmt::format("echo {}-{}", t, i)), 10s, nullptr);
        if (run && run->out == fmt::format("{}-{}\n", t, i)) ++right;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), 160);
}

// The keeper program's first process, which forks the keepers, is a child of ours named
// velmo-keeper. Killed from outside, it is started again for the next jobs.
TEST(Job, AnOriginKilledFromOutsideIsStartedAgain) {
  ASSERT_TRUE(run_in_job(sh("true"), 5s, nullptr));
  std::vector<pid_t> origins;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(velmo-keeper)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) origins.push_back(std::stoi(name));
  }
  ASSERT_EQ(origins.size(), 1u);
  ::kill(origins[0], SIGKILL);
  ASSERT_TRUE(gone_within(origins[0], 2s));
  for (int i = 0; i < 3; ++i) {
    auto run = run_in_job(sh(fmt::format("echo {}", i)), 5s, nullptr);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, fmt::format("{}\n", i));
  }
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
