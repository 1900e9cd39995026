#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/setup.h"
#include "app_test_support.h"
#include "core/data_root.h"
#include "support/test_env.h"
#include "update/apply_state.h"
#include "update/boot_progress.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// setup_app in a child (the data root is once per process); returns title, stdout and stderr.
std::string run_setup(const fs::path& root, const fs::path& local) {
  return test::run_in_child([&] {
    ::setenv("VELMO_DATA_DIR", root.c_str(), 1);
    ::setenv("LOCALAPPDATA", local.c_str(), 1);
    TaskPool pool;
    App app(pool);
    test::FakeShell shell;
    app.shell = &shell;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    setup_app(app);
    focus_main_window(app);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return shell.title + "\x1f" + (shell.presented.empty() ? "" : shell.presented[0]) + "\x1f" + out + "\x1f" + err;
  });
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

TEST(Setup, CreatesTheFoldersAndReportsTheDataRoot) {
  if (data_root()) GTEST_SKIP() << "the data root is already fixed in this process; run the case on its own";
  const fs::path root = test::fresh_dir("root") / "数据";
  const fs::path local = test::fresh_dir("local");
  const fs::path state = local / "VelmoCode" / "update-state";
  ApplyState pending;
  pending.version = "1.52.0";
  pending.health_file = (state / "health.json").string();
  ASSERT_TRUE(write_apply_state(state / "active.json", pending));
  auto parts = split(run_setup(root, local), '\x1f');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "Velmo Diza");  // no coding CLI beside the test binary
  EXPECT_EQ(parts[1], "main");
  EXPECT_EQ(parts[2], "[paths] 客户端数据根目录：" + root.string() + "\n");
  EXPECT_EQ(parts[3], "");
  for (const char* d : {"app-data", "claude-home", "claude-home/skills", "workspace", "输出", "webview2", "logs",
                        "logs/archived", "logs/trash"})
    EXPECT_TRUE(fs::is_directory(root / d)) << d;
  EXPECT_EQ(parse_boot_progress(test::read_file_or_empty(state / "boot-progress.json"))->stages,
            std::vector<std::string>{"rust_ready"});
}

TEST(Setup, UnusableDataRootIsReportedFolderByFolderAndSetUpGoesOn) {
  if (data_root()) GTEST_SKIP() << "the data root is already fixed in this process; run the case on its own";
  const fs::path blocker = test::fresh_dir("ro") / "file";
  test::write_file(blocker, "x");
  const fs::path root = blocker / "root";  // below a regular file: nothing can be created
  auto parts = split(run_setup(root, test::fresh_dir("local")), '\x1f');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2], "[paths] 客户端数据根目录：" + root.string() + "\n");
  size_t paths = 0, history = 0;
  for (const auto& line : split(parts[3], '\n')) {
    if (line.empty()) continue;
    if (line.starts_with("[paths] 创建目录失败（")) ++paths;
    else if (line.starts_with("[history] 创建目录失败（")) ++history;
    else ADD_FAILURE() << line;
  }
  EXPECT_EQ(paths, 8u);
  EXPECT_EQ(history, 3u);
  EXPECT_NE(parts[3].find("[paths] 创建目录失败（" + root.string() + "）："), std::string::npos) << parts[3];
}

}  // namespace
}  // namespace velmo
