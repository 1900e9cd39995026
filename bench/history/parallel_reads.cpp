// Several `history_read`s of big session logs at once through the window's dispatcher, as a user
// who opens one long session after another does. Prints the wall time and the peak memory growth,
// also as a multiple of one log, and the most the reads took of their shared memory budget.
//
//   history_parallel_reads [size of each log in MB, default 200] [reads, default 4]
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "../rss.h"
#include "big_log.h"
#include "history/log_store.h"
#include "history/read_budget.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int run(uint64_t megabytes, int reads) {
  const fs::path root = big_log_data_root("/tmp/velmo-parallel-reads-XXXXXX");
  if (root.empty()) return 1;
  const fs::path first = logs_dir() / session_log_file_name("big0");
  write_log(first, megabytes * 1024 * 1024);
  const uint64_t log_bytes = fs::file_size(first);
  for (int i = 1; i < reads; ++i) fs::copy_file(first, logs_dir() / session_log_file_name(fmt::format("big{}", i)));

  TaskPool pool;
  App app(pool);
  const long base_kib = bench::rss_kib();
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  const auto t0 = Clock::now();
  // Each answer is let go once delivered, as the window does after handing it to the page.
  for (int i = 0; i < reads; ++i)
    call(app, "history_read", Json{{"key", fmt::format("big{}", i)}}, [&](desktop::AnswerResult r) {
      if (!r) failed.fetch_add(1);
      answered.fetch_add(1);
    });
  // A light command sent behind them: the sidebar's listing.
  std::atomic<bool> listed{false};
  Clock::time_point listed_at;
  call(app, "history_list", Json{{"bucket", "active"}}, [&](desktop::AnswerResult) {
    listed_at = Clock::now();
    listed.store(true);
  });
  while (answered.load() < reads || !listed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fmt::print("history_list sent behind them answered after {:.0f} ms\n",
             std::chrono::duration<double, std::milli>(listed_at - t0).count());
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const long growth_kib = bench::peak_rss_kib() - base_kib;
  const double log_kib = static_cast<double>(log_bytes) / 1024.0;
  fmt::print("{} history_reads of {:.1f} MB logs at once: {:.2f} s, {} failed\n", reads, log_bytes / 1e6, seconds,
             failed.load());
  fmt::print("peak memory growth {:.1f} MB = {:.2f}x one log\n", growth_kib / 1024.0, growth_kib / log_kib);
  fmt::print("read budget: at most {:.1f} MB of {:.1f} MB taken at once\n", history_read_budget().peak() / 1e6,
             history_read_budget().limit() / 1e6);
  pool.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return failed.load() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace velmo

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const int reads = argc > 2 ? std::atoi(argv[2]) : 4;
  return velmo::run(mb == 0 ? 200 : mb, reads < 1 ? 4 : reads);
}
