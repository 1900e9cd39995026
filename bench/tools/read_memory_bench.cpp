// Peak memory and time of `read` over a 1 GB file that is a single line (a text head, then a hole
// that reads as zero bytes). The tool keeps only what it can show, so the peak stays far below the
// file's size; the goal is under 64 MiB.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/file_tools.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFileBytes = 1ull << 30;

double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_ReadOneGigabyteLine(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("velmo-read-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "one-line.txt";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(16 * 1024, 'a');
  }
  fs::resize_file(file, kFileBytes);
  const velmo::ToolContext ctx = velmo::ToolContext::make(dir);
  const double before = peak_rss_mib();
  size_t shown = 0;
  for (auto _ : state) {
    const velmo::ToolOutcome o = velmo::tool_read(ctx, velmo::Json{{"path", "one-line.txt"}});
    shown = o.text.size();
    benchmark::DoNotOptimize(shown);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["rss_growth_MiB"] = peak_rss_mib() - before;
  state.counters["answer_bytes"] = static_cast<double>(shown);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadOneGigabyteLine)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
