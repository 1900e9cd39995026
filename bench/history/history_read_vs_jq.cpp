// `history_read` of a big session log through the window's dispatcher, beside `jq -c . log` on the
// same file. While the read runs as a task, the delivering thread keeps sending `build_flavor` and
// notes how long each answer took. Prints the read's wall time and peak memory growth, jq's, their
// ratios, and the longest `build_flavor` wait.
//
//   history_read_vs_jq [size in MB, default 200]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/dispatch.h"
#include "../rss.h"
#include "big_log.h"
#include "core/data_root.h"
#include "history/log_store.h"
#include "platform/desktop/shell.h"

extern char** environ;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User and system time of this process so far, all threads.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct PeerRun {
  double seconds = 0;
  double cpu_seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

PeerRun run_jq(const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string file = log.string();
  char* argv[] = {const_cast<char*>("jq"), const_cast<char*>("-c"), const_cast<char*>("."),
                  const_cast<char*>(file.c_str()), nullptr};
  PeerRun run;
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "jq", &actions, nullptr, argv, environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  rusage usage{};
  int status = 0;
  ::wait4(pid, &status, 0, &usage);
  run.seconds = seconds_since(t0);
  run.max_rss_kib = usage.ru_maxrss;
  run.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.status = status;
  return run;
}

int run(uint64_t megabytes) {
  const fs::path root = big_log_data_root("/tmp/velmo-history-read-XXXXXX");
  if (root.empty()) return 1;
  const fs::path log = logs_dir() / session_log_file_name("big");
  write_log(log, megabytes * 1024 * 1024);
  const uint64_t log_bytes = fs::file_size(log);
  {
    // Warm the page cache for both readers alike.
    std::FILE* f = std::fopen(log.c_str(), "rb");
    static char buf[1 << 20];
    while (f != nullptr && std::fread(buf, 1, sizeof buf, f) > 0) {
    }
    if (f != nullptr) std::fclose(f);
  }

  TaskPool pool;
  App app(pool);
  const long base_kib = bench::rss_kib();
  const double cpu0 = cpu_seconds();
  std::atomic<bool> done{false};
  size_t answer_bytes = 0;
  bool ok = false;
  const auto t0 = Clock::now();
  call(app, "history_read", Json{{"key", "big"}}, [&](desktop::AnswerResult r) {
    ok = r.has_value();
    answer_bytes = r ? r->size() : 0;
    done.store(true);
  });
  // The delivering thread stays in use: a quick command every few milliseconds until the read ends.
  double worst_quick = 0;
  int quick_calls = 0;
  while (!done.load()) {
    const auto q0 = Clock::now();
    bool answered = false;
    call(app, "build_flavor", Json::object(), [&](desktop::AnswerResult) { answered = true; });
    if (answered) worst_quick = std::max(worst_quick, seconds_since(q0));
    ++quick_calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double ours = seconds_since(t0);
  const double ours_cpu = cpu_seconds() - cpu0;
  const long growth_kib = bench::peak_rss_kib() - base_kib;

  const PeerRun jq = run_jq(log);
  const double log_kib = static_cast<double>(log_bytes) / 1024.0;
  fmt::print("log: {:.1f} MB; answer: {:.1f} MB ({})\n", log_bytes / 1e6, answer_bytes / 1e6, ok ? "ok" : "FAILED");
  fmt::print("history_read: {:.2f} s ({:.2f} s of processor time), peak memory growth {:.1f} MB = {:.2f}x the log\n",
             ours, ours_cpu, growth_kib / 1024.0, growth_kib / log_kib);
  if (jq.status == 0) {
    fmt::print("jq -c . log:  {:.2f} s ({:.2f} s of processor time), peak memory {:.1f} MB = {:.2f}x the log\n", jq.seconds, jq.cpu_seconds, jq.max_rss_kib / 1024.0,
               jq.max_rss_kib / log_kib);
    fmt::print("time ratio history_read / jq: {:.2f}\n", ours / jq.seconds);
  } else {
    fmt::print("jq did not run (status {})\n", jq.status);
  }
  fmt::print("build_flavor while the read ran: {} calls, longest answer {:.2f} ms\n", quick_calls, worst_quick * 1e3);
  pool.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace velmo

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  return velmo::run(mb == 0 ? 200 : mb);
}
