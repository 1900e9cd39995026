// Shell commands that run away, through the bash tool, and the overhead of a job.
//   time past the time-out: a 1 s time-out on `yes` and on `sleep 60 & echo x` (goal: at most 2 s over);
//   memory: peak RSS growth under `yes` for the default time-out cut down to 3 s (goal: at most 8 MiB);
//   500 × `true` through run_in_job against posix_spawn + waitpid (goal: at most 1.5×);
//   the end of a job of 4,000 tasks, as a time-out or a stop ends it (goal: at most 3 s, nothing left).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../rss.h"
#include "../../tests/platform/job_counting.h"
#include "platform/child_process.h"
#include "tools/bash_tool.h"
#include "tools/executor.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmo::testing::live_with_token;

velmo::ToolContext context() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("velmo-jobs-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return velmo::ToolContext::make(dir);
}

void runaway(benchmark::State& state, const char* command, int timeout_ms) {
  const auto ctx = context();
  double worst_over = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto out = velmo::run_builtin_tool("bash", velmo::Json{{"command", command}, {"timeout_ms", timeout_ms}}, ctx);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    worst_over = std::max(worst_over, took - timeout_ms / 1000.0);
    benchmark::DoNotOptimize(out.text.size());
  }
  state.counters["worst_s_past_timeout"] = worst_over;
}

void BM_YesTimesOut(benchmark::State& state) { runaway(state, "yes", 1000); }
void BM_BackgroundHolderTimesOut(benchmark::State& state) { runaway(state, "sleep 60 & echo x", 1000); }

void BM_YesMemory(benchmark::State& state) {
  const auto ctx = context();
  const long before = velmo::bench::peak_rss_kib();
  for (auto _ : state) {
    const auto out = velmo::run_builtin_tool("bash", velmo::Json{{"command", "yes"}, {"timeout_ms", 3000}}, ctx);
    benchmark::DoNotOptimize(out.text.size());
  }
  state.counters["peak_rss_growth_mib"] = static_cast<double>(velmo::bench::peak_rss_kib() - before) / 1024.0;
}

// A flood that ends by itself: its output is held in bounded memory and cut.
void BM_FloodToTheEnd(benchmark::State& state) {
  const auto ctx = context();
  const long before = velmo::bench::peak_rss_kib();
  for (auto _ : state) {
    const auto out = velmo::run_builtin_tool(
        "bash", velmo::Json{{"command", "dd if=/dev/zero bs=1M count=50 status=none | tr '\\0' a"}}, ctx);
    benchmark::DoNotOptimize(out.text.size());
  }
  state.counters["peak_rss_growth_mib"] = static_cast<double>(velmo::bench::peak_rss_kib() - before) / 1024.0;
}

constexpr int kTrueRuns = 500;

void BM_TrueThroughJobs(benchmark::State& state) {
  velmo::platform::ChildCommand c;
  c.program = "/bin/true";
  for (auto _ : state)
    for (int i = 0; i < kTrueRuns; ++i) {
      auto run = velmo::platform::run_in_job(c, std::chrono::seconds(10), nullptr);
      benchmark::DoNotOptimize(run.has_value());
    }
}

void BM_TrueThroughPosixSpawn(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state)
    for (int i = 0; i < kTrueRuns; ++i) {
      pid_t pid = 0;
      ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
}

// A job of 4,000 tasks (a shell and 3,999 forks of it blocked on a FIFO), started untimed; timed:
// its end as a time-out or a stop does it (the kill order, then the close).
void BM_FourThousandTaskJobEnds(benchmark::State& state) {
  constexpr int kTasks = 4000;
  const fs::path dir = fs::temp_directory_path() / ("velmo-jobs-bench-many-" + std::to_string(::getpid()));
  double left = 0;
  double started = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string token = "velmo-bench-many-" + std::to_string(::getpid());
    velmo::platform::ChildCommand c;
    c.program = "/bin/sh";
    std::string script = "mkfifo fifo; exec 3<>fifo; i=1; while [ $i -lt ";
    script += std::to_string(kTasks);
    script += " ]; do read x <&3 >/dev/null 2>&1 & i=$((i+1)); done; echo ready > ready; wait";
    c.args.push_back("-c");
    c.args.push_back(std::move(script));
    c.args.push_back(token);
    c.workdir = dir;
    auto job = velmo::platform::spawn_in_job(c);
    if (!job) {
      state.SkipWithError(job.error().c_str());
      break;
    }
    while (!fs::exists(dir / "ready")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last fork's "ready" line is written
    started = static_cast<double>(live_with_token(token));
    state.ResumeTiming();
    job->terminate_job();
    job->close_job();
    state.PauseTiming();
    left = static_cast<double>(live_with_token(token));
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.counters["tasks_before"] = started;
  state.counters["left_after_close"] = left;
}

}  // namespace

BENCHMARK(BM_YesTimesOut)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BackgroundHolderTimesOut)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_YesMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FloodToTheEnd)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TrueThroughJobs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TrueThroughPosixSpawn)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FourThousandTaskJobEnds)->Unit(benchmark::kMillisecond)->Iterations(2);
