// Shell commands that run away, through the bash tool, and the overhead of a job.
//   time past the time-out: a 1 s time-out on `yes` and on `sleep 60 & echo x` (goal: at most 2 s over);
//   memory: peak RSS growth under `yes` for the default time-out cut down to 3 s (goal: at most 8 MiB);
//   500 × `true` through run_in_job against posix_spawn + waitpid (goal: at most 1.5×).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "../rss.h"
#include "platform/child_process.h"
#include "tools/bash_tool.h"
#include "tools/executor.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

}  // namespace

BENCHMARK(BM_YesTimesOut)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BackgroundHolderTimesOut)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_YesMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FloodToTheEnd)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TrueThroughJobs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TrueThroughPosixSpawn)->Unit(benchmark::kMillisecond)->Iterations(3);
