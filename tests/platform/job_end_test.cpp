// A job of thousands of tasks ends whole, however it is ended: nothing of it is left, neither in
// /proc nor in the job's cgroup. And a keeper killed from outside leaves nothing either: what it left
// in its job's cgroup is killed from there.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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

TEST(JobEnd, AFourThousandTaskJobLeavesNothingWhetherTimedOutStoppedOrClosed) {
  enum class How { TimeOut, Stop, Close };
  const struct {
    How how;
    const char* name;
  } rows[] = {{How::TimeOut, "timeout"}, {How::Stop, "stop"}, {How::Close, "close"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = fresh_dir(row.name);
    const std::string token = fmt::format("velmo-many-{}-{}", ::getpid(), row.name);
    const ChildCommand command = many_tasks(dir, token, kTasks);
    const auto ready = [&] { return first_line(dir / "ready") == "ready"; };
    fs::path cgroup;
    JobCount before;
    const auto count_before_end = [&] {
      cgroup = first_line(dir / "cgroup");
      before = count_job(token, cgroup);
    };

    if (row.how == How::Close) {
      auto child = spawn_in_job(command);
      ASSERT_TRUE(child) << child.error();
      ASSERT_TRUE(holds_within(kStartCap, ready));
      count_before_end();
      child->close_job();
    } else {
      // The time-out is long enough for the tasks to start on a slow machine; the stop comes once
      // they all run.
      std::atomic<bool> stop{false};
      std::optional<std::expected<JobRun, std::string>> run;
      std::thread runner([&] {
        run = run_in_job(command, row.how == How::TimeOut ? 20s : 3600s, row.how == How::Stop ? &stop : nullptr);
      });
      if (row.how == How::Stop) {
        EXPECT_TRUE(holds_within(kStartCap, ready));
        count_before_end();
        stop = true;
      }
      runner.join();
      ASSERT_TRUE(*run) << run->error();
      EXPECT_EQ((*run)->end, row.how == How::Stop ? JobRun::End::Stopped : JobRun::End::TimedOut);
      if (row.how == How::TimeOut) {
        cgroup = first_line(dir / "cgroup");
        RecordProperty("tasks_started_before_the_time_out", ready() ? "all" : "not all");
      }
    }

    if (row.how != How::TimeOut) {
      EXPECT_EQ(before.in_proc, size_t{kTasks});
      if (job_cap_available()) {
        EXPECT_EQ(before.in_cgroup, size_t{kTasks});
      }
    }
    const bool none_left = holds_within(kEndCap, [&] {
      const JobCount now = count_job(token, cgroup);
      return now.in_proc == 0 && now.in_cgroup == 0;
    });
    const JobCount after = count_job(token, cgroup);
    EXPECT_TRUE(none_left) << after.in_proc << " in /proc, " << after.in_cgroup << " in " << cgroup;
    fs::remove_all(dir);
  }
}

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

}  // namespace
}  // namespace velmo::platform
