// Cost of the strict JSON reader and the writers on a 1 MiB document of session-log-like records,
// beside nlohmann's own parser on the same text for scale.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "core/json.h"

namespace {

// Times the reading and writing of one generated JSON array. document appends whole records until
// the text holds at least n bytes, so it can overshoot n by about one record. doc keeps a single
// such text for all the benchmarks here, so the parsers' rates compare the same bytes. The dump
// benchmarks parse it once outside the timed loop and time only the writing.
std::string document(size_t n) {
  std::string s = "[";
  for (int i = 0; s.size() < n; ++i) {
    if (i > 0) s += ",\n";
    s += fmt::format(
        R"({{"key":"session-{}","seq":{},"kind":"assistant","t_ms":{},"ratio":{}.25e-1,"ok":true,"none":null,)"
        R"("raw":{{"content":[{{"type":"text","text":"第 {} 步：读取文件 src/main.cpp，\"引号\" and \\n escapes \u4e2d"}},)"
        R"({{"type":"tool_use","input":{{"path":"/work/项目/{}.rs","lines":[1,2,3,-4,5.5]}}}}]}}}})",
        i, i, 1700000000000LL + i * 37, i % 100, i, i);
  }
  s += "]";
  return s;
}

const std::string& doc() {
  // Built on the first call; later calls return the same string without a copy.
  static const std::string d = document(1 << 20);
  return d;
}

void BM_ParseStrict(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velmo::parse_json_strict(doc()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc().size()));
}
BENCHMARK(BM_ParseStrict)->Unit(benchmark::kMillisecond);

void BM_ParseStrictOrdered(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velmo::parse_json_strict_ordered(doc()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc().size()));
}
BENCHMARK(BM_ParseStrictOrdered)->Unit(benchmark::kMillisecond);

void BM_ParseStrictRejectDuplicates(benchmark::State& state) {
  velmo::JsonReadOptions o;
  // No object in the text repeats a key, so this option finds nothing to reject.
  o.reject_duplicate_keys = true;
  for (auto _ : state) benchmark::DoNotOptimize(velmo::parse_json_strict(doc(), o));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc().size()));
}
BENCHMARK(BM_ParseStrictRejectDuplicates)->Unit(benchmark::kMillisecond);

void BM_ParseNlohmannReference(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc().size()));
}
BENCHMARK(BM_ParseNlohmannReference)->Unit(benchmark::kMillisecond);

void BM_DumpCompact(benchmark::State& state) {
  const auto v = *velmo::parse_json_strict(doc());
  // The rate is per byte written, and the output need not be as long as the text parsed.
  const size_t bytes = velmo::dump_compact(v).size();
  for (auto _ : state) benchmark::DoNotOptimize(velmo::dump_compact(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DumpCompact)->Unit(benchmark::kMillisecond);

void BM_DumpPretty(benchmark::State& state) {
  const auto v = *velmo::parse_json_strict(doc());
  const size_t bytes = velmo::dump_pretty(v).size();
  for (auto _ : state) benchmark::DoNotOptimize(velmo::dump_pretty(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DumpPretty)->Unit(benchmark::kMillisecond);

}  // namespace
