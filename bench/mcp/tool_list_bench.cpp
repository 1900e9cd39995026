// The tools of a server that lists a million small tools ({"name":"t0000001"}, no description, no
// schema) turned into the definitions offered to the model. Counters: the tools kept, the bytes of
// their definitions as sent (compact JSON) and the length of the one line about the tools left out.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "mcp/registry.h"

namespace velmo {
namespace {

const std::vector<std::pair<std::string, std::vector<Json>>>& million_tools() {
  static const auto* servers = [] {
    std::vector<Json> tools;
    tools.reserve(1'000'000);
    for (int i = 0; i < 1'000'000; ++i) tools.push_back(Json{{"name", fmt::format("t{:07}", i)}});
    return new std::vector<std::pair<std::string, std::vector<Json>>>{{"many", std::move(tools)}};
  }();
  return *servers;
}

void BM_MillionToolList(benchmark::State& state) {
  const auto& servers = million_tools();
  size_t kept = 0, sent = 0, line = 0;
  for (auto _ : state) {
    std::string left_out;
    const auto tools = build_mcp_tools(servers, &left_out);
    kept = tools.size();
    sent = 0;
    for (const auto& t : tools) sent += dump_compact(mcp_tool_definition(t)).size();
    line = left_out.size();
    benchmark::DoNotOptimize(tools.data());
  }
  state.counters["tools_kept"] = static_cast<double>(kept);
  state.counters["bytes_sent"] = static_cast<double>(sent);
  state.counters["left_out_line_bytes"] = static_cast<double>(line);
}
BENCHMARK(BM_MillionToolList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmo
