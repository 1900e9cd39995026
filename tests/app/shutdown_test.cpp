/*
 * Exercises the shutdown path of the application, from the window event down to the processes,
 * threads and maps it has to clear. The fixture gives each test its own App on its own pool, and
 * the tests fill the app's locked state by hand, trigger the shutdown, then look at what is left.
 * Some tests go through the window event, others call the inner steps directly. The process tests
 * start real shells and poll /proc, so they need Linux, and the thread tests use latches or joins
 * to fix the order of events.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "agent/registry.h"
#include "app/shutdown.h"
#include "history/log_writer.h"
#include "cli/child.h"
#include "platform/child_process.h"
#include "app_test_support.h"
#include "support/test_env.h"

namespace velmo {
namespace {

// Gone, or a zombie left for whoever reaps orphans.
bool gone(pid_t pid) {
  // Up to 100 tries 20 ms apart, so a process gets about two seconds to disappear before it counts
  // as still running.
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::string stat = test::read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the only sure landmark. The state letter is two characters after it: in "123 (sleep) Z 1"
    // the ')' is at 10 and the Z at 12.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class Shutdown : public ::testing::Test {
 protected:
  // Declared before app, which is built from it; members are destroyed in reverse order, so the
  // pool outlives the app.
  TaskPool pool;
  App app{pool};
};

TEST_F(Shutdown, NothingRunningWritesNothing) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  handle_exit_event(app, "main", desktop::WindowEvent::close_requested);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE((*app.state.sessions.lock())->empty());
  EXPECT_FALSE((*app.state.pty.lock())->has_value());
}

TEST_F(Shutdown, OtherWindowEventsDoNothing) {
  CliSession s;
  s.key = "k";
  (*app.state.sessions.lock())->emplace("k", s);
  // Even destroyed must leave the session in the map; the stop belongs to close_requested.
  for (auto e : {desktop::WindowEvent::moved, desktop::WindowEvent::resized, desktop::WindowEvent::focused,
                 desktop::WindowEvent::unfocused, desktop::WindowEvent::destroyed})
    handle_exit_event(app, "main", e);
  EXPECT_EQ((*app.state.sessions.lock())->size(), 1u);
}

// On its way out the application waits a while for the stopped sessions; the held log records of
// one still running then are kept beside its log.
TEST_F(Shutdown, FinishKeepsTheHeldLogRecordsOfSessionsStillRunning) {
  const std::filesystem::path log = test::fresh_dir("quit") / "session-q.jsonl";
  // A directory at the log's own path makes every attempt to open it as a file for writing fail,
  // so the record stays held in the writer.
  std::filesystem::create_directories(log);  // a log that cannot be written
  // Two latches fix the order: held opens once the record is appended, and release keeps the
  // writer alive until the kept records have been checked.
  std::latch held(1);
  std::latch release(1);
  session_threads().start([&] {
    SessionLogWriter w(log);
    (void)w.append("q1");
    held.count_down();
    release.wait();
  });
  held.wait();
  // The thread is blocked on release, so this wait is bound to run out, which is the case under
  // test.
  finish_session_logs(std::chrono::milliseconds(1));
  EXPECT_EQ(read_kept_records(log), "q1\n");
  release.count_down();
  // The thread uses log, held and release by reference, so it must end before they go out of
  // scope.
  session_threads().join_all();
}

// A job whose leader and a grandchild (in a session of its own) sleep; the grandchild's pid is
// written to `pid_file`.
std::shared_ptr<CliChild> sleeping_job(const std::filesystem::path& pid_file) {
  platform::ChildCommand c;
  c.program = "/bin/sh";
  // setsid takes the background sleep out of the leader's session and process group, so a signal
  // to that group alone would miss it. The final exec turns the shell itself into the second
  // sleep, which makes that sleep the job's leader.
  c.args = {"-c", "setsid sleep 1000 & echo $! > " + pid_file.string() + "; exec sleep 1000"};
  auto job = platform::spawn_in_job(c);
  EXPECT_TRUE(job) << job.error();
  return std::make_shared<CliChild>(std::move(*job));
}

pid_t read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    const std::string text = test::read_file_or_empty(file);
    // The newline comes last in what echo writes, so seeing it proves the number is whole; without
    // this check "12" could be taken from a half-written "1234".
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Given back after about five seconds (500 tries of 10 ms). The caller must reject it before
  // probing, because kill() takes -1 to mean every process it may signal.
  return -1;
}

TEST_F(Shutdown, StopsCliSessionsTheTerminalAndEverythingTheyStarted) {
  const auto dir = test::fresh_dir("jobs");
  // Extra owners of the children, so their exit codes can still be read after the shutdown has
  // emptied the maps.
  std::vector<std::shared_ptr<CliChild>> children;
  for (const char* key : {"s-1", "s-2", "term"}) {
    CliSession s;
    s.key = key;
    s.child = sleeping_job(dir / key);
    children.push_back(s.child);
    if (std::string_view(key) == "term") {
      PtySession p;
      p.child = s.child;
      **app.state.pty.lock() = p;
    } else {
      (*app.state.sessions.lock())->emplace(key, s);
    }
  }
  // The pids are collected before the close event; afterwards a shell could have been killed
  // before it wrote its file.
  std::vector<pid_t> grandchildren;
  for (const char* key : {"s-1", "s-2", "term"}) grandchildren.push_back(read_pid(dir / key));

  ::testing::internal::CaptureStdout();
  handle_exit_event(app, "main", desktop::WindowEvent::close_requested);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // One line for each CLI session, s-1 before s-2, and none for the terminal, which is stopped
  // silently.
  EXPECT_EQ(out, "[session] 停止 s-1（窗口关闭）\n[session] 停止 s-2（窗口关闭）\n");

  for (pid_t g : grandchildren) {
    ASSERT_GT(g, 0);
    EXPECT_TRUE(gone(g)) << g;
  }
  for (auto& c : children) EXPECT_TRUE(c->exit_code().has_value());
  EXPECT_TRUE((*app.state.sessions.lock())->empty());
  EXPECT_FALSE((*app.state.pty.lock())->has_value());
}

TEST_F(Shutdown, AgentsAreInterruptedAndWaitingApprovalsGetNoAnswer) {
  AgentHandle handle;
  // Copied before the handle is moved into the map; both copies refer to the same flag, so the
  // interrupt stays visible after the entry is gone.
  auto flag = handle.interrupt;
  // Once the block below ends, the handle holds the only strong reference, so this expires exactly
  // when the agent's entry lets go of its sender.
  std::weak_ptr<void> channel;
  {
    auto sender = std::make_shared<int>(1);
    channel = sender;
    handle.sender = sender;
  }
  (*app.state.agents.lock())->emplace("a", std::move(handle));
  auto answer = std::make_shared<OneShotAnswer>();
  (*app.state.pending_approvals.lock())->emplace("ap-1", PendingApproval("a", answer));
  ApprovalRequest asked;
  asked.id = "ap-1";
  asked.key = "a";
  asked.tool = "bash";
  asked.input = Json{{"command", "ls"}};
  (**app.state.approval_inputs.lock())["ap-1"] = asked;
  (**app.state.remembered_approvals.lock())["a"].insert("bash:ls");

  bool finished = false;
  // Starts as true so that an empty value at the end can only have been stored by the waiter.
  std::optional<bool> got = true;
  std::thread waiter([&] { got = answer->wait_for_ms(10'000, &finished); });
  stop_everything(app);
  // Joining first makes it sound to read got and finished, which the other thread writes.
  waiter.join();

  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(channel.expired());
  EXPECT_TRUE(finished);
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE((*app.state.agents.lock())->empty());
  EXPECT_TRUE((*app.state.pending_approvals.lock())->empty());
  EXPECT_TRUE((*app.state.approval_inputs.lock())->empty());
  EXPECT_TRUE((*app.state.remembered_approvals.lock())->empty());
}

TEST_F(Shutdown, PoisonedAgentMapIsSkippedButApprovalsAreStillCleared) {
  AgentHandle handle;
  auto flag = handle.interrupt;
  (*app.state.agents.lock())->emplace("a", std::move(handle));
  try {
    // The guard is destroyed while the exception unwinds, and that marks the map as poisoned;
    // later calls to lock() give an error instead of the map.
    auto lock = app.state.agents.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(app.state.agents.poisoned());
  EXPECT_EQ(app.state.agents.lock().error(), "会话状态锁已损坏，请重启应用");
  // The approvals map is poisoned in the same way, with an entry left inside, so clearing it has
  // to work in spite of the mark.
  try {
    auto lock = app.state.pending_approvals.lock();
    (*lock)->emplace("x", PendingApproval());
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  stop_agent_sessions(app);
  // The flag stays down because the agent can't be reached through a poisoned lock.
  EXPECT_FALSE(flag->load());
  // Read through lock_anyway, since this map was poisoned above.
  EXPECT_TRUE(app.state.pending_approvals.lock_anyway()->empty());
}

}  // namespace
}  // namespace velmo
