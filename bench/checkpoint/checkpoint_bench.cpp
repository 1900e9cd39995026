// A "bash" step that changes one file named in "touches": `take_step_snapshot`, the change,
// `finish_wide_checkpoint`, in process. 10,000 files (1-8 KB, nested) is past the copy limit, so the
// step backs up the declared file only; 8,000 files is the full copy. Goal at 10,000: 20 ms, and at
// most 0.2x a shadow git commit of the same tree and change (checkpoint_vs_git.sh prints the ratio).
// Also: one scan alone, and the numbering of a step in a long session.
#include <fmt/format.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "checkpoint/turn_steps.h"
#include "checkpoint/index.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

class NullSink : public EventSink {
 public:
  void event(const std::string&, const std::string&, Json) override {}
  void stderr_line(const std::string&) override {}
  void exit(std::optional<int32_t>, const std::string&) override {}
  const std::string& session_key() const override { return key_; }
  std::optional<ApprovalReceiver> request_approval(const ApprovalRequest&) override { return std::nullopt; }
  bool approved_before(const std::string&, const Json&) override { return false; }
  void delta(const std::string&, const std::string&) override {}
  void delta_reset() override {}
  bool allow_unasked() override { return true; }

 private:
  std::string key_ = "bench";
};

// A workspace of `files` files, made once: in $VELMO_BENCH_TREE when set (checkpoint_vs_git.sh hands
// the same tree to git), else in the temporary folder. "d0/f0.txt", the file the step changes, is
// written last, so a tree cut short is made again.
fs::path make_tree(int files) {
  const char* dir = std::getenv("VELMO_BENCH_TREE");
  const fs::path ws = (dir ? fs::path(dir) : fs::temp_directory_path()) / fmt::format("velmo-cp-bench-{}", files);
  if (fs::exists(ws / "d0" / "f0.txt")) return ws;
  std::mt19937 rng(3);
  for (int i = files - 1; i >= 0; --i) {
    fs::path p = ws / fmt::format("d{}", i % 40) / fmt::format("s{}", i % 7) / fmt::format("f{}.txt", i);
    if (i == 0) p = ws / "d0" / "f0.txt";
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(1024 + rng() % 7168, static_cast<char>('a' + i % 26));
  }
  return ws;
}

void BM_BashStep(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const fs::path ws = make_tree(files);
  const fs::path root = fs::temp_directory_path() / (fmt::format("velmo-cp-bench-root-{}", files));
  fs::remove_all(root);
  NullSink sink;
  StepCheckpointScope scope{root, "bench", ws, sink};
  const Json input = {{"command", "echo x >> d0/f0.txt"}, {"touches", Json::array({"d0/f0.txt"})}};
  for (auto _ : state) {
    auto snap = take_step_snapshot(scope, "bash", input, StepTitle::command);
    // The command's own change, as the shell makes it (no flush to the disk).
    std::ofstream(ws / "d0" / "f0.txt", std::ios::app) << "x\n";
    benchmark::DoNotOptimize(finish_wide_checkpoint(scope, "bash", *snap, "ok"));
  }
  fs::remove_all(root);
}
// Wall time per step; the CPU column is the whole process's (every scan thread).
BENCHMARK(BM_BashStep)
    ->Arg(10000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// One scan of the same tree, as the snapshot before a step makes it.
void BM_Scan(benchmark::State& state) {
  const fs::path ws = make_tree(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(scan_workspace_for_checkpoint(ws));
}
BENCHMARK(BM_Scan)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Numbering a step in a session with that many recorded steps.
void BM_NextNumber(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / "velmo-cp-bench-number";
  fs::remove_all(root);
  Checkpoint c;
  c.tool = "bash";
  c.label = "bash echo（改了 1 个文件）";
  c.files = {FileState{"d0/f0.txt", "backed", "changed"}};
  c.kind = "wide";
  for (int64_t i = 1; i <= state.range(0); ++i) {
    c.n = static_cast<uint64_t>(i);
    (void)append_checkpoint_index(root, "bench", c);
  }
  for (auto _ : state) benchmark::DoNotOptimize(next_checkpoint_number(root, "bench"));
  fs::remove_all(root);
}
BENCHMARK(BM_NextNumber)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmo
