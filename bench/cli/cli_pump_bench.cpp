// The standard-output reader of a CLI session over a pipe: each line parsed, classified, logged and
// emitted (to a bus that only counts). Reports lines per second and bytes per second.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "cli/stream_pump.h"

namespace {

// Times the session's stdout pump over a real pipe. The text is built once; each iteration then
// opens a pipe, feeds it from a writer thread while the pump reads on the benchmark thread, and
// checks the number of events the bus saw. The bus drops the payloads and keeps two atomic
// tallies, so the receiving side adds little to the figures.
class CountingBus : public velmo::EventBus {
 public:
  void emit(std::string_view, const std::string& payload) override {
    count.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(payload.size(), std::memory_order_relaxed);
  }
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> bytes{0};
};

void BM_StdoutPump(benchmark::State& state) {
  const std::size_t lines = static_cast<std::size_t>(state.range(0));
  std::string text;
  for (std::size_t i = 0; i < lines; ++i)
    text += R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"第 )" + std::to_string(i) +
            R"( 行的一段回答 with some ascii"}]},"session_id":"bench"})" "\n";
  char dir_template[] = "/tmp/velmo-pump-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  for (auto _ : state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    CountingBus bus;
    // A pipe holds far less than this text, so filling it on the thread that also pumps would
    // block for good.
    std::thread writer([&] {
      std::string_view rest = text;
      // A write may take just part of the text, so the next one resumes at the first unsent byte.
      while (!rest.empty()) {
        const ssize_t n = ::write(p[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(p[1]);
    });
    velmo::StdoutPump pump;
    pump.bus = &bus;
    pump.log_path = dir / "session-bench.jsonl";
    pump.key = "bench";
    pump.started = velmo::MonoClock::now();
    pump.fd = p[0];
    velmo::pump_session_stdout(std::move(pump));
    // The writer uses p by reference and must end before this iteration's array goes away.
    writer.join();
    std::filesystem::remove(dir / "session-bench.jsonl");
    // The count must be one above the number of lines: 100,000 lines give 100,001 events.
    if (bus.count != lines + 1) state.SkipWithError("lost lines");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StdoutPump)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
