// Commands that end a job never keep the delivering thread (the window's main loop) until the job
// is over: an end waits until the last process of the job is gone, seconds for thousands of them.
// The command takes the job out, sends its kill order and answers; the wait for the end runs on the
// task pool. With the pool's threads all held, the answer has come when the dispatcher returns, a
// quick command answers at once, and the job's processes still die: a busy pool never keeps a
// stopped job running.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "app/app.h"
#include "app_test_support.h"
#include "cli/child.h"
#include "cli/registry.h"
#include "core/data_root.h"
#include "platform/child_process.h"

namespace velmo {
namespace {

// A job whose command sleeps; its pid goes to `pid`.
std::shared_ptr<CliChild> sleeping_job(pid_t& pid) {
  platform::ChildCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", "sleep 1000 & sleep 1000 & wait"};
  auto child = platform::spawn_in_job(c);
  EXPECT_TRUE(child) << child.error();
  if (!child) return nullptr;
  pid = child->pid();
  return std::make_shared<CliChild>(std::move(*child));
}

// Holds every thread of the pool until it goes, so that work handed to the pool waits in its queue.
class HeldPool {
 public:
  explicit HeldPool(TaskPool& pool) {
    for (size_t i = 0; i < pool.size(); ++i) pool.post([held = held_] { held.wait(); });
  }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;
  ~HeldPool() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> held_ = release_.get_future().share();
};

// Gone once reaped: the keeper reaps what its job's end kills before it reports the end.
bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0; }

struct JobRowCase {
  const char* command;
  Json args;
  // Puts a running job where the command finds it; the job's pid.
  std::function<pid_t(App&)> arrange;
};
void PrintTo(const JobRowCase& c, std::ostream* os) { *os << c.command; }

class JobEndingCommand : public ::testing::TestWithParam<JobRowCase> {};

TEST_P(JobEndingCommand, AnswersAtOnceAndEndsTheJobOnThePool) {
  const JobRowCase& c = GetParam();
  choose_data_root();
  TaskPool pool;
  App app(pool);
  const pid_t job = c.arrange(app);
  ASSERT_GT(job, 0);
  {
    HeldPool held(pool);
    auto answer = test::call_command(app, command_table(), c.command, c.args);
    ASSERT_TRUE(answer.ready()) << c.command << " did not answer at once";
    EXPECT_EQ(answer.get(), desktop::AnswerResult("null"));
    auto quick = test::call_command(app, command_table(), "build_flavor", Json::object());
    EXPECT_TRUE(quick.ready());
    for (int i = 0; i < 1000 && !gone(job); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone(job)) << c.command << " left its job running while the pool was busy";
  }
  pool.join();
  EXPECT_TRUE(gone(job)) << c.command << " left its job running";
  EXPECT_FALSE(**app.state.pty.lock());
  EXPECT_TRUE((*app.state.sessions.lock())->empty());
}

pid_t running_terminal(App& app) {
  pid_t pid = 0;
  PtySession session;
  session.child = sleeping_job(pid);
  **app.state.pty.lock() = std::move(session);
  return pid;
}

pid_t running_cli_session(App& app) {
  pid_t pid = 0;
  CliSession session;
  session.key = "running";
  session.child = sleeping_job(pid);
  (**app.state.sessions.lock())["running"] = std::move(session);
  return pid;
}

INSTANTIATE_TEST_SUITE_P(Rows, JobEndingCommand,
                         ::testing::Values(JobRowCase{"pty_kill", Json::object(), running_terminal},
                                           JobRowCase{"session_stop", Json{{"key", "running"}}, running_cli_session}),
                         [](const auto& info) { return std::string(info.param.command); });

}  // namespace
}  // namespace velmo
