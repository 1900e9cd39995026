/*
 * Runs `run_app_with` with some of its parts replaced and checks how the program ends: 101 when
 * the configuration cannot be built, 1 with a message box when the window cannot, 0 when another
 * instance is already running. Each run happens in a child process, so its environment and data
 * root do not touch the test program. The child hands back one string made of exit code, captured
 * stderr and box text, and the tests compare its pieces.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "app/run_app.h"
#include "core/data_root.h"
#include "platform/desktop/single_instance.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// run_app_with in a child, with private folders; returns "code|captured stderr|box".
std::string run_in_child_with(RunAppParts parts) {
  const fs::path root = test::fresh_dir("root");
  const fs::path runtime = test::fresh_dir("runtime");
  // The XDG rules ask for a runtime folder that its owner alone can enter. A fresh one also keeps
  // an instance running elsewhere from being found.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  return test::run_in_child([&] {
    ::setenv("VELMO_DATA_DIR", root.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::string box;
    // Replaces any box the caller set. `box` stays empty when none is shown, so the result then
    // ends with the last separator.
    parts.message_box = [&](const std::string& title, const std::string& text) { box = title + "|" + text; };
    ::testing::internal::CaptureStderr();
    const int code = run_app_with(parts);
    return std::to_string(code) + "|" + ::testing::internal::GetCapturedStderr() + "|" + box;
  });
}

TEST(RunApp, FailedConfigurationBuildEndsWith101AndNoBox) {
  RunAppParts parts;
  parts.build_context = []() -> std::expected<AppContext, std::string> { return std::unexpected(std::string("坏了")); };
  parts.build_app = [](desktop::DesktopConfig, desktop::DesktopHooks)
      -> std::expected<std::unique_ptr<desktop::DesktopApp>, std::string> {
    ADD_FAILURE() << "the application must not be built";
    return std::unexpected(std::string("x"));
  };
  const std::string out = run_in_child_with(parts);
  EXPECT_TRUE(out.starts_with("101|")) << out;
  EXPECT_NE(out.find("坏了"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("|")) << out;  // no message box
}

TEST(RunApp, ConfigurationIsBuiltOnABigStack) {
  RunAppParts parts;
  parts.build_context = []() -> std::expected<AppContext, std::string> {
    // Writing both ends touches the whole 6 MiB span, and `volatile` keeps the compiler from
    // dropping the array. On a stack too small the child would crash instead of answering.
    volatile char big[6 * 1024 * 1024];  // more than a default thread stack would hold with room to spare
    big[0] = 1;
    big[sizeof big - 1] = 2;
    // The text travels as a configuration error, since that is what reaches stderr: 1 + 2 = 3
    // gives "deep enough", together with code 101.
    return std::unexpected(std::string(big[0] + big[sizeof big - 1] == 3 ? "deep enough" : "?"));
  };
  const std::string out = run_in_child_with(parts);
  EXPECT_TRUE(out.starts_with("101|")) << out;
  EXPECT_NE(out.find("deep enough"), std::string::npos) << out;
}

TEST(RunApp, FailedApplicationBuildShowsTheBoxAndEndsWith1) {
  RunAppParts parts;
  parts.build_app = [](desktop::DesktopConfig config, desktop::DesktopHooks hooks)
      -> std::expected<std::unique_ptr<desktop::DesktopApp>, std::string> {
    // Every mismatch returns its own text, which ends up in the box and makes the comparison of
    // the box below fail. The configuration builder is left as it is, so real values are checked.
    if (!hooks.setup || !hooks.command || !hooks.window_event) return std::unexpected(std::string("hooks missing"));
    if (config.window.label != "main" || !config.app_pages || !config.webview_data_dir ||
        config.window.width != 1280 || config.window.height != 840 || config.window.min_width != 960 ||
        config.window.min_height != 640 || config.app_version != "1.52.0" || !config.allow_facility)
      return std::unexpected(std::string("config incomplete"));
    return std::unexpected(std::string("no display here"));
  };
  const std::string out = run_in_child_with(parts);
  // Taking the separator along tells 1 from 101, whose first two characters are "10".
  EXPECT_EQ(out.substr(0, 2), "1|") << out;
  EXPECT_TRUE(out.ends_with(
      "|Velmo 启动失败|Velmo 启动失败，没能打开窗口。\n\n把这张截图发给老师。\n\n（技术细节）no display here"))
      << out;
}

TEST(RunApp, LaterStartHandsOverAndEndsWith0) {
  const fs::path runtime = test::fresh_dir("runtime");
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // The test program plays the first instance. The runtime folder is set before this so that the
  // child, which inherits it, finds the same one; `first` has to live until the child has ended.
  auto first = desktop::SingleInstance::acquire(kAppIdentifier);
  ASSERT_TRUE(first);
  // Atomic because the listener is called while this thread waits for the child.
  std::atomic<int> shown{0};
  (*first)->listen([&] { shown.fetch_add(1); });
  const std::string out = test::run_in_child([&] {
    RunAppParts parts;
    parts.build_app = [](desktop::DesktopConfig, desktop::DesktopHooks)
        -> std::expected<std::unique_ptr<desktop::DesktopApp>, std::string> {
      // Reaching this would end the child with 1 instead of 0.
      return std::unexpected(std::string("a later start must not build a window"));
    };
    parts.message_box = [](const std::string&, const std::string&) {};
    return std::to_string(run_app_with(parts));
  });
  EXPECT_EQ(out, "0");
  EXPECT_EQ(shown.load(), 1);
}

}  // namespace
}  // namespace velmo
