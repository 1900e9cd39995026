// `history_list` over 10,000 session logs of 4 to 60 KB: some with a custom title, some under the
// 2048-byte floor, some opening with "继续". The first pass warms the page cache; the figure to
// report is the median of the listing (goal: 50 ms on an 8-core machine).
#include <fmt/format.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "core/data_root.h"
#include "core/fs.h"
#include "history/commands.h"
#include "history/log_store.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Builds a folder of synthetic session logs and times the listing over it. The tree stays on disk
// between runs and is reused once its marker file exists, so the costly build is normally paid
// once. Each run points the data root at the tree, lists it once untimed, then measures repeated
// listings.
constexpr int kLogs = 10000;

// One log line: a JSON object ended by a newline. Both times follow from seq, so seq 3 gives t_ms
// 30 and ts 1700000000003.
std::string record(uint64_t seq, const std::string& kind, const Json& raw) {
  return Json{{"key", "k"}, {"seq", seq}, {"kind", kind}, {"sub", ""}, {"t_ms", seq * 10}, {"ts", 1700000000000 + seq},
              {"raw", raw}}
             .dump() +
         "\n";
}

const fs::path& fixture() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / "velmo-history-bench";
    const fs::path logs = r / "logs";
    // The marker is written last, so a build that was cut short has none and is wiped and made
    // again.
    if (!fs::exists(logs / "done")) {
      fs::remove_all(r);
      fs::create_directories(logs);
      // The fixed seed gives a rebuilt tree the same log sizes.
      std::mt19937 rng(7);
      Titles titles;
      for (int i = 0; i < kLogs; ++i) {
        const std::string key = fmt::format("a{}", 1700000000000 + i);
        std::string body = record(1, "init", {{"type", "system"}, {"subtype", "init"}, {"model", "m"}});
        if (i % 7 == 0) body += record(2, "prompt", {{"text", "继续"}, {"images", Json::array()}});
        body += record(3, "prompt", {{"text", fmt::format("帮我看看这个项目的构建为什么失败 {}", i)}, {"images", Json::array()}});
        // Every fiftieth log aims at 1500 bytes, the others at 4096 to 61439. The loop below stops
        // once the body reaches the target, so the last record can overshoot it.
        const size_t size = i % 50 == 0 ? 1500 : 4096 + rng() % (56 * 1024);
        uint64_t seq = 4;
        while (body.size() < size)
          body += record(seq++, "assistant",
                         {{"message", {{"role", "assistant"},
                                       {"content", Json::array({{{"type", "text"}, {"text", std::string(400, 'x')}}})}}}});
        if (i % 10 == 0) titles.titles[key] = fmt::format("自定义 {}", i);
        (void)write_atomic(logs / ("session-" + key + ".jsonl"), body);
      }
      // The data root must be set before the titles are saved, so that they belong to this tree.
      set_data_root(r);
      (void)save_titles(titles);
      (void)write_atomic(logs / "done", "");
    }
    return r;
  }();
  return root;
}

void BM_HistoryList(benchmark::State& state) {
  // Needed even though the build sets it too: when the tree is reused, fixture() returns without
  // touching the data root.
  set_data_root(fixture());
  (void)list_history("active");  // warm cache
  size_t n = 0;
  for (auto _ : state) {
    auto items = list_history("active", static_cast<unsigned>(state.range(0)));
    n = items.size();
    benchmark::DoNotOptimize(items);
  }
  state.counters["listed"] = static_cast<double>(n);
}
BENCHMARK(BM_HistoryList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace velmo
