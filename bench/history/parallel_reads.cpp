// Several `history_read`s of big session logs at once through the window's dispatcher, as a user
// who opens one long session after another does. Prints the wall time and the peak memory growth,
// also as a multiple of one log, and the most the reads took of their shared memory budget.
//
// With a page rate, answers reach the page as in the window: through one queue served by a main
// loop, which hands each to the page at that rate (a web view taking in JSON text), so answers can
// wait there while later reads run. Without it each answer is let go as soon as it is delivered.
//
//   history_parallel_reads [size of each log in MB, default 200] [reads, default 4] [page MB/s, default none]
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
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

// The window's main loop as far as answers go: one queue for answers and posted work, served in order.
class MainLoop final : public desktop::Shell {
 public:
  explicit MainLoop(double page_bytes_per_second) : rate_(page_bytes_per_second), thread_([this] { serve(); }) {}
  ~MainLoop() override {
    post({});
    thread_.join();
  }
  // An answer handed to the page: a copy of it (the script that carries it) taken in at the page's rate.
  void send(std::string answer) {
    post([this, answer = std::move(answer)] {
      std::string script = answer;
      std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(script.size()) / rate_));
    });
  }
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  void emit(std::string_view, std::string) override {}
  bool has_window(std::string_view) const override { return true; }
  bool set_title(std::string_view, const std::string&) override { return true; }
  void present(std::string_view) override {}
  void exit(int) override {}

 private:
  void serve() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!fn) return;
      fn();
    }
  }

  const double rate_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

int run(uint64_t megabytes, int reads, double page_mb_per_second) {
  const fs::path root = big_log_data_root("/tmp/velmo-parallel-reads-XXXXXX");
  if (root.empty()) return 1;
  const fs::path first = logs_dir() / session_log_file_name("big0");
  write_log(first, megabytes * 1024 * 1024);
  const uint64_t log_bytes = fs::file_size(first);
  for (int i = 1; i < reads; ++i) fs::copy_file(first, logs_dir() / session_log_file_name(fmt::format("big{}", i)));

  TaskPool pool;
  App app(pool);
  std::optional<MainLoop> window;
  if (page_mb_per_second > 0) {
    window.emplace(page_mb_per_second * 1e6);
    app.shell = &*window;
  }
  const long base_kib = bench::rss_kib();
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  const auto t0 = Clock::now();
  for (int i = 0; i < reads; ++i)
    call(app, "history_read", Json{{"key", fmt::format("big{}", i)}}, [&](desktop::AnswerResult r) {
      if (!r) failed.fetch_add(1);
      if (r && window) {
        window->send(std::move(*r));
        window->post([&] { answered.fetch_add(1); });
      } else {
        answered.fetch_add(1);
      }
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
  window.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return failed.load() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace velmo

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const int reads = argc > 2 ? std::atoi(argv[2]) : 4;
  const double page = argc > 3 ? std::atof(argv[3]) : 0;
  return velmo::run(mb == 0 ? 200 : mb, reads < 1 ? 4 : reads, page);
}
