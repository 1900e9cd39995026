// A job of thousands of tasks ends whole, however it is ended: nothing of it is left, neither in
// /proc nor in the job's cgroup. And a keeper killed from outside leaves nothing either: what it left
// in its job's cgroup is killed from there.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "platform/job_counting.h"

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmo::testing::live_with_token;

// Generous caps for conditions that hold within moments on an idle machine.
constexpr auto kStartCap = 300s;
constexpr auto kEndCap = 60s;

// A shell that forks `tasks - 1` copies of itself, each blocked reading a FIFO that nobody writes,
// so that with the shell the job holds `tasks` tasks. Every one carries `token` in its command line.
// It writes the folder of its cgroup (nothing without one) to "cgroup" and then "ready".
ChildCommand many_tasks(const fs::path& dir, const std::string& token, int tasks) {
  ChildCommand c;
  c.program = "/bin/sh";
  c.args = {"-c",
            fmt::format("mkfifo fifo; exec 3<>fifo; "
                        "rel=$(sed -n -e 's/^[0-9]*:pids:\\(.*\\)$/\\1/p' /proc/self/cgroup); "
                        "for d in /sys/fs/cgroup/pids$rel /sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup); do "
                        "  case $d in *velmo-job-*) [ -f $d/cgroup.procs ] && echo $d > cgroup && break;; esac; "
                        "done; "
                        "i=1; while [ $i -lt {} ]; do read x <&3 >/dev/null 2>&1 & i=$((i+1)); done; "
                        "echo ready > ready; wait",
                        tasks),
            token};
  c.workdir = dir;
  return c;
}

// Processes listed in a cgroup folder; none once the folder is gone.
size_t listed_in_cgroup(const fs::path& dir) {
  if (dir.empty()) return 0;
  std::ifstream in(dir / "cgroup.procs");
  size_t count = 0;
  pid_t pid = 0;
  while (in >> pid) ++count;
  return count;
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

template <class Pred>
bool holds_within(std::chrono::seconds cap, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + cap;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

fs::path fresh_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / fmt::format("velmo-job-end-{}-{}", ::getpid(), name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct JobCount {
  size_t in_proc = 0;
  size_t in_cgroup = 0;
};

JobCount count_job(const std::string& token, const fs::path& cgroup) {
  return {live_with_token(token), listed_in_cgroup(cgroup)};
}

constexpr int kTasks = 4000;

enum class How { TimeOut, Stop, Close };

// Starts a job of 4,000 tasks and ends it the given way. Once the end has returned, nothing of the
// job is left, neither in /proc nor in its cgroup: ending it waits for every task. (The wait after
// that only makes a failure say what stayed.)
void end_a_big_job(How how, const char* name) {
  const fs::path dir = fresh_dir(name);
  const std::string token = fmt::format("velmo-many-{}-{}", ::getpid(), name);
  const ChildCommand command = many_tasks(dir, token, kTasks);
  const auto ready = [&] { return first_line(dir / "ready") == "ready"; };
  fs::path cgroup;
  JobCount before;
  const auto count_before_end = [&] {
    cgroup = first_line(dir / "cgroup");
    before = count_job(token, cgroup);
  };

  if (how == How::Close) {
    auto child = spawn_in_job(command);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(holds_within(kStartCap, ready));
    count_before_end();
    child->close_job();
  } else {
    // The time-out may come while the tasks are still being started on a slow machine: the job
    // then ends in the middle of its forks. The stop comes once they all run.
    std::atomic<bool> stop{false};
    std::optional<std::expected<JobRun, std::string>> run;
    std::thread runner([&] {
      run = run_in_job(command, how == How::TimeOut ? 20s : 3600s, how == How::Stop ? &stop : nullptr);
    });
    if (how == How::Stop) {
      EXPECT_TRUE(holds_within(kStartCap, ready));
      count_before_end();
      stop = true;
    }
    runner.join();
    ASSERT_TRUE(*run) << run->error();
    EXPECT_EQ((*run)->end, how == How::Stop ? JobRun::End::Stopped : JobRun::End::TimedOut);
    if (how == How::TimeOut) {
      cgroup = first_line(dir / "cgroup");
      ::testing::Test::RecordProperty("all_tasks_started_before_the_time_out", ready() ? "yes" : "no");
    }
  }
  const JobCount at_end = count_job(token, cgroup);

  if (how != How::TimeOut) {
    EXPECT_EQ(before.in_proc, size_t{kTasks});
    if (job_cap_available()) {
      EXPECT_EQ(before.in_cgroup, size_t{kTasks});
    }
  }
  EXPECT_EQ(at_end.in_proc, 0u);
  EXPECT_EQ(at_end.in_cgroup, 0u);
  const bool none_left = holds_within(kEndCap, [&] {
    const JobCount now = count_job(token, cgroup);
    return now.in_proc == 0 && now.in_cgroup == 0;
  });
  const JobCount after = count_job(token, cgroup);
  EXPECT_TRUE(none_left) << after.in_proc << " in /proc, " << after.in_cgroup << " in " << cgroup;
  fs::remove_all(dir);
}

TEST(JobEnd, AFourThousandTaskJobEndedByItsTimeOutLeavesNothing) { end_a_big_job(How::TimeOut, "timeout"); }
TEST(JobEnd, AFourThousandTaskJobEndedByAStopLeavesNothing) { end_a_big_job(How::Stop, "stop"); }
TEST(JobEnd, AFourThousandTaskJobEndedByClosingItLeavesNothing) { end_a_big_job(How::Close, "close"); }

// The keeper killed from outside in the middle of a job: what it left in the job's cgroup is killed
// as soon as its owner sees it gone, and closing the job finds the cgroup empty.
TEST(JobEnd, WhatAKilledKeeperLeftIsKilledThroughTheCgroup) {
  if (!job_cap_available()) GTEST_SKIP() << "no writable cgroup with the pids controller here";
  const fs::path dir = fresh_dir("keeper-killed");
  const std::string token = fmt::format("velmo-orphans-{}", ::getpid());
  auto child = spawn_in_job(many_tasks(dir, token, 50));
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(holds_within(kStartCap, [&] { return first_line(dir / "ready") == "ready"; }));
  const fs::path cgroup = first_line(dir / "cgroup");
  ASSERT_FALSE(cgroup.empty());
  EXPECT_EQ(count_job(token, cgroup).in_cgroup, 50u);
  ::kill(child->keeper_pid(), SIGKILL);
  EXPECT_EQ(child->wait_exit(kEndCap), 128 + SIGKILL);
  EXPECT_TRUE(holds_within(kEndCap, [&] { return live_with_token(token) == 0; }));
  child->close_job();
  EXPECT_EQ(listed_in_cgroup(cgroup), 0u);
  fs::remove_all(dir);
}

// A fork bomb whose every child starts a session of its own, run as a command that waits for its
// pipes. With its keeper killed from outside mid-bomb, what forks while the cgroup is being killed
// must go too: otherwise the survivors hold the command's output open and the run waits for its
// time-out. Whether a single kill of the cgroup's list misses a fork is a race, so the bomb is set
// off and its keeper killed several times; every run must end.
constexpr unsigned kBombCap = 2048;
constexpr size_t kBombKillAt = 500;
constexpr int kBombRounds = 5;

// A round: the seconds from the keeper's kill to the run's end, or nothing when it did not end.
std::optional<double> bomb_round(const fs::path& dir, const std::string& token) {
  ChildCommand c;
  c.program = "/bin/sh";
  c.args = {"-c",
            "rel=$(sed -n -e 's/^[0-9]*:pids:\\(.*\\)$/\\1/p' /proc/self/cgroup); "
            "for d in /sys/fs/cgroup/pids$rel /sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup); do "
            "  case $d in *velmo-job-*) [ -f $d/cgroup.procs ] && echo $d > cgroup && break;; esac; "
            "done; "
            "echo $PPID > keeper; exec /bin/bash bomb.sh \"$0\"",
            token};
  c.workdir = dir;
  fs::remove(dir / "cgroup");
  fs::remove(dir / "keeper");

  std::atomic<bool> stop{false};
  std::promise<std::expected<JobRun, std::string>> ran;
  auto run = ran.get_future();
  std::thread runner([&] { ran.set_value(run_in_job(c, 3600s, &stop)); });
  fs::path cgroup;
  const bool grown = holds_within(kStartCap, [&] {
    cgroup = first_line(dir / "cgroup");
    return !cgroup.empty() && !first_line(dir / "keeper").empty() && listed_in_cgroup(cgroup) >= kBombKillAt;
  });
  // The command's parent is its keeper.
  const pid_t keeper = static_cast<pid_t>(std::atol(first_line(dir / "keeper").c_str()));
  const bool is_keeper = keeper > 0 && first_line(fmt::format("/proc/{}/comm", keeper)) == "velmo-keeper";
  EXPECT_TRUE(grown);
  EXPECT_TRUE(is_keeper) << keeper;
  const auto killed_at = std::chrono::steady_clock::now();
  if (grown && is_keeper) ::kill(keeper, SIGKILL);
  const bool ended = grown && is_keeper && run.wait_for(kEndCap) == std::future_status::ready;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count();
  if (!ended) stop = true;  // the stop ends the job through its cgroup all the same
  runner.join();
  if (!ended) return std::nullopt;
  auto result = run.get();
  EXPECT_TRUE(result) << result.error();
  if (result) {
    EXPECT_EQ(result->end, JobRun::End::Exited);
    EXPECT_EQ(result->exit_code, 128 + SIGKILL);
  }
  EXPECT_EQ(listed_in_cgroup(cgroup), 0u);
  EXPECT_TRUE(holds_within(kEndCap, [&] { return live_with_token(token) == 0; }));
  return took;
}

TEST(JobEnd, ASetsidForkBombIsSweptWhenItsKeeperIsKilled) {
  if (!job_cap_available()) GTEST_SKIP() << "no writable cgroup with the pids controller here";
  const unsigned cap_before = job_task_limit();
  set_job_task_limit(kBombCap);
  const fs::path dir = fresh_dir("keeper-killed-bomb");
  const std::string token = fmt::format("velmo-bomb-{}", ::getpid());
  {
    std::ofstream script(dir / "bomb.sh");
    script << "exec 2>/dev/null\nwhile :; do setsid /bin/bash \"$0\" \"$1\" & done\n";
  }
  double longest = 0;
  for (int round = 0; round < kBombRounds && !::testing::Test::HasFailure(); ++round) {
    const auto took = bomb_round(dir, token);
    EXPECT_TRUE(took) << "round " << round << ": the run still waited for its pipes " << kEndCap.count()
                      << " s after the keeper was killed";
    if (took) longest = std::max(longest, *took);
  }
  set_job_task_limit(cap_before);
  ::testing::Test::RecordProperty("longest_seconds_from_keeper_kill_to_end", fmt::format("{:.2f}", longest));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmo::platform
