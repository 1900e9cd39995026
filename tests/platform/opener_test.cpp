#include "platform/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/test_env.h"

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in `xdg-open` placed first on PATH: it records its arguments, one per line, then exits
// with the status in its folder's "status" file (0 when there is none).
class StandInOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::canonical(test::fresh_dir("opener"));
    bin = dir / "bin";
    fs::create_directories(bin);
    record = dir / "record.txt";
    test::write_file(bin / "xdg-open",
                     "#!/bin/sh\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + ".part'\n"
                     "mv '" + record.string() + ".part' '" + record.string() + "'\n"
                     "[ -f '" + (dir / "status").string() + "' ] && exit $(cat '" + (dir / "status").string() + "')\n"
                     "exit 0\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    saved_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }
  // The arguments the stand-in saw (it may still be finishing when the opener has given up waiting).
  std::string recorded() {
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
    return test::read_file_or_empty(record);
  }
  fs::path dir, bin, record;
  std::string saved_path;
};

TEST_F(StandInOpener, FilesAndFoldersAreHandedOverAsOneArgument) {
  const fs::path odd = dir / "a b;$(touch pwned)'\"";
  fs::create_directories(odd);
  test::write_file(odd / "-rf.txt", "x");
  ASSERT_TRUE(open_dir_with_shell(odd).has_value());
  EXPECT_EQ(recorded(), odd.string() + "\n");
  fs::remove(record);
  ASSERT_TRUE(open_with_shell(odd / "-rf.txt").has_value());
  EXPECT_EQ(recorded(), (odd / "-rf.txt").string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(StandInOpener, WrongKindOfPathIsRefusedBeforeTheOpener) {
  test::write_file(dir / "file.txt", "x");
  EXPECT_EQ(open_dir_with_shell(dir / "file.txt").error(), "目录不存在：" + (dir / "file.txt").string());
  EXPECT_EQ(open_with_shell(dir).error(), "文件不存在：" + dir.string());
  EXPECT_EQ(open_with_shell(dir / "missing").error(), "文件不存在：" + (dir / "missing").string());
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(StandInOpener, FailureStatusIsReportedInTheSentence) {
  test::write_file(dir / "status", "4");
  // A loaded machine may take longer than the window's two seconds to run the stand-in to its end.
  OpenerOptions patient;
  patient.start_wait = 60s;
  const auto dir_opened = open_dir_with_shell(dir, patient);
  ASSERT_FALSE(dir_opened.has_value());
  EXPECT_EQ(dir_opened.error(), "系统没能打开这个目录（xdg-open 返回 退出码 4）");
  const auto spawned = spawn_opener("https://x.test", patient);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), "退出码 4");
}

TEST_F(StandInOpener, MissingProgramFailsAtOnce) {
  OpenerOptions o;
  o.program = "velmo-no-such-opener";
  auto r = spawn_opener("https://x.test", o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("无法启动 velmo-no-such-opener：")) << r.error();
}

TEST_F(StandInOpener, SlowOpenerCountsAsStartedAfterTheWait) {
  test::write_file(bin / "slow-open", "#!/bin/sh\nexec sleep 2\n");
  fs::permissions(bin / "slow-open", fs::perms::owner_all);
  OpenerOptions o;
  o.program = "slow-open";
  o.start_wait = 50ms;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(spawn_opener("https://x.test", o).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);  // did not wait for the program to end
}

}  // namespace
}  // namespace velmo::platform
