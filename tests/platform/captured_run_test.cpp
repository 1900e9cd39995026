// Running a program with its output captured: exit codes, output, a missing program, and the stop
// flag ending a child that would not end by itself.
#include "platform/captured_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velmo::platform {
namespace {

TEST(CapturedRun, CapturesOutputAndExitCodeWithoutAShell) {
  auto ok = run_captured({"printf", "%s|%s", "a b", "$(echo no)"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_EQ(ok->out, "a b|$(echo no)");  // arguments reach the program as they are

  auto failing = run_captured({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->exit_code, 3);
  EXPECT_EQ(failing->out, "out\n");  // error output is not captured

  auto missing = run_captured({"velmo-no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("无法启动 velmo-no-such-program-here：")) << missing.error();
  EXPECT_FALSE(run_captured({}));
}

TEST(CapturedRun, TheStopFlagEndsTheChild) {
  std::atomic<bool> stop{false};
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = run_captured({"sleep", "30"}, &stop);
  raiser.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "已停止");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace velmo::platform
