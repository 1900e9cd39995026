// How long the window waits while a job ends, and how long a fork bomb outlives its killed keeper.
//
//   1. A terminal and a CLI session each holding a job of 4,000 tasks (a shell and 3,999 forks of it
//      blocked on a FIFO) are ended by `pty_kill` and `session_stop`, called through the dispatcher
//      as the window's shell calls them; on the same thread a quick command (build_flavor) is sent
//      every two milliseconds until the stop has answered. Prints the stop's time and the longest
//      quick answer (the window's longest wait), and for comparison how long the same end keeps a
//      caller that ends the job itself.
//   2. A bomb of shells that each start copies of themselves in new sessions, run with its output
//      piped and no time-out to speak of; its keeper is killed from outside once the bomb is at its
//      cap. Prints the time from the kill until the run has ended.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "../../tests/platform/job_counting.h"
#include "app/app.h"
#include "app/commands/cli_commands.h"
#include "app/dispatch.h"
#include "../dispatch_call.h"
#include "cli/child.h"
#include "cli/registry.h"
#include "cli/sessions.h"
#include "cli/terminal.h"
#include "core/data_root.h"
#include "platform/child_process.h"
#include "platform/desktop/shell.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmo::testing::live_with_token;

constexpr int kTasks = 4000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// A job of kTasks tasks, started and waited for; its token counts what is left of it.
std::shared_ptr<CliChild> big_job(const fs::path& dir, const std::string& token) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  platform::ChildCommand c;
  c.program = "/bin/sh";
  c.args = {"-c",
            fmt::format("mkfifo fifo; exec 3<>fifo; i=1; while [ $i -lt {} ]; do read x <&3 >/dev/null 2>&1 & "
                        "i=$((i+1)); done; echo ready > ready; wait",
                        kTasks),
            token};
  c.workdir = dir;
  auto job = platform::spawn_in_job(c);
  if (!job) {
    fmt::print("the job did not start: {}\n", job.error());
    return nullptr;
  }
  while (first_line(dir / "ready") != "ready") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  while (live_with_token(token) < static_cast<size_t>(kTasks)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return std::make_shared<CliChild>(std::move(*job));
}

// Ends the job through the command while the calling thread keeps sending quick commands, until the
// stop has answered and every task of the job is gone (watched from another thread).
void through_the_dispatcher(App& app, const char* command, const Json& args, const std::string& token) {
  std::atomic<bool> answered{false};
  std::atomic<bool> job_gone{false};
  std::atomic<double> answer_s{0};
  const auto t0 = Clock::now();
  double worst_quick = 0;
  int quick_calls = 0;
  bench::call(app, command, args, [&](desktop::AnswerResult) {
    answer_s.store(seconds_since(t0));
    answered.store(true);
  });
  const double handed = seconds_since(t0);
  std::thread watcher([&] {
    while (live_with_token(token) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    job_gone.store(true);
  });
  while (!answered.load() || !job_gone.load()) {
    const auto q0 = Clock::now();
    bench::call(app, "build_flavor", Json::object(), [](desktop::AnswerResult) {});
    worst_quick = std::max(worst_quick, seconds_since(q0));
    ++quick_calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  watcher.join();
  fmt::print("{}: answered after {:.2f} ms, the call kept its caller {:.2f} ms, the job was gone after {:.2f} s; "
             "{} quick commands meanwhile, longest answer {:.2f} ms\n",
             command, answer_s.load() * 1e3, handed * 1e3, seconds_since(t0), quick_calls, worst_quick * 1e3);
}

void window_waits(const fs::path& root) {
  TaskPool pool;
  App app(pool);
  const std::string token = fmt::format("velmo-end-waits-{}", ::getpid());

  if (auto job = big_job(root / "pty", token)) {
    PtySession session;
    session.child = job;
    **app.state.pty.lock() = std::move(session);
    job.reset();
    through_the_dispatcher(app, "pty_kill", Json::object(), token);
  }
  if (auto job = big_job(root / "cli", token)) {
    CliSession session;
    session.key = "bench";
    session.child = job;
    (**app.state.sessions.lock())["bench"] = std::move(session);
    job.reset();
    through_the_dispatcher(app, "session_stop", Json{{"key", "bench"}}, token);
  }
  if (auto job = big_job(root / "direct", token)) {
    const auto t0 = Clock::now();
    job->end_job();
    fmt::print("the same end called directly keeps its caller {:.2f} s ({} tasks left)\n", seconds_since(t0),
               live_with_token(token));
  }
  pool.join();
}

void bomb_with_its_keeper_killed(const fs::path& root) {
  if (!platform::job_cap_available()) {
    fmt::print("fork bomb: no writable cgroup with the pids controller here, not run\n");
    return;
  }
  const fs::path dir = root / "bomb";
  fs::create_directories(dir);
  const std::string token = fmt::format("velmo-bench-bomb-{}", ::getpid());
  {
    std::ofstream script(dir / "bomb.sh");
    script << "exec 2>/dev/null\nwhile :; do setsid /bin/sh \"$0\" \"$1\" & done\n";
  }
  platform::ChildCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", "echo $PPID > keeper; exec /bin/sh bomb.sh \"$0\"", token};
  c.workdir = dir;
  std::atomic<bool> stop{false};
  std::promise<void> ended;
  auto end = ended.get_future();
  std::thread runner([&] {
    (void)platform::run_in_job(c, std::chrono::hours(1), &stop);
    ended.set_value();
  });
  const auto cap = static_cast<size_t>(platform::job_task_limit());
  const auto t_start = Clock::now();
  while (live_with_token(token) < std::min<size_t>(1000, cap / 2) && seconds_since(t_start) < 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const size_t at_kill = live_with_token(token);
  const pid_t keeper = static_cast<pid_t>(std::atol(first_line(dir / "keeper").c_str()));
  const auto t0 = Clock::now();
  if (keeper > 0) ::kill(keeper, SIGKILL);
  const bool in_time = end.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  const double took = seconds_since(t0);
  if (!in_time) stop = true;
  runner.join();
  fmt::print("fork bomb of {} processes (cap {} tasks), keeper killed: the run ended {:.2f} s later{}; {} left\n",
             at_kill, cap, took, in_time ? "" : " (only by a stop after 120 s)", live_with_token(token));
}

}  // namespace
}  // namespace velmo

int main() {
  char tmpl[] = "/tmp/velmo-job-end-waits-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path root = tmpl;
  velmo::set_data_root(root / "data");
  velmo::window_waits(root);
  velmo::bomb_with_its_keeper_killed(root);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
