/*
 * Runs update_health_check in a child process and checks both the answer it returns and the files
 * it leaves behind. Each case prepares a local folder and a data root, with or without a pending
 * update, then reads the progress and log files from the parent. The two processes share nothing
 * but those folders and the returned string.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "app/update_commands.h"
#include "core/data_root.h"
#include "support/test_env.h"
#include "update/boot_progress.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::read_file_or_empty;
using test::write_file;

// The data root is once per process, so each case runs in a child with its own.
struct Setting {
  // local becomes LOCALAPPDATA in the child, and state must match the path the check derives from
  // it, or the cases would look in the wrong folder.
  fs::path local;
  fs::path state;
  fs::path root;
};

// An empty version writes no active.json, which is how a case says that no update is pending.
Setting fresh_setting(const std::string& version) {
  Setting s;
  s.local = test::fresh_dir("local");
  s.state = s.local / "VelmoCode" / "update-state";
  s.root = test::fresh_dir("root");
  if (!version.empty()) {
    ApplyState pending;
    pending.version = version;
    pending.health_file = (s.state / "health.json").string();
    (void)write_apply_state(s.state / "active.json", pending);
  }
  return s;
}

// The environment and the data root are changed inside the child only. An error comes back with
// the prefix "ERR ", so one string can carry either outcome.
std::string report_in_child(const Setting& s) {
  return test::run_in_child([&] {
    ::setenv("LOCALAPPDATA", s.local.c_str(), 1);
    set_data_root(s.root);
    // The running version is the same in every case; a mismatch is made by changing the pending
    // version.
    auto r = update_health_check("1.52.0");
    return r ? r->dump() : "ERR " + r.error();
  });
}

TEST(HealthCheck, WithoutUpdateReportsNothingPendingAndTouchesNothing) {
  // A root already fixed here would carry over into the child, which could then not take the
  // case's own folder.
  if (data_root()) GTEST_SKIP() << "the data root is already fixed in this process; run the case on its own";
  Setting s = fresh_setting("");
  EXPECT_EQ(report_in_child(s), R"({"pending":false,"version":"1.52.0","ok":false,"checks":[]})");
  // No state folder means that neither a log line nor a boot stage was written.
  EXPECT_FALSE(fs::exists(s.state));
  EXPECT_TRUE(fs::is_empty(s.root));  // not even a probe
}

TEST(HealthCheck, AllChecksPassRecordsHealthOkAndLogsThePass) {
  if (data_root()) GTEST_SKIP() << "the data root is already fixed in this process; run the case on its own";
  Setting s = fresh_setting("1.52.0");
  // The comparison is exact, so it also fixes the order of keys and checks. The paths are pasted
  // in raw and must hold nothing that JSON escapes.
  const std::string want = R"({"pending":true,"version":"1.52.0","ok":true,"checks":[)"
                           R"({"name":"版本","ok":true,"detail":"本进程 1.52.0，目标 1.52.0"},)"
                           R"({"name":"数据根","ok":true,"detail":")" +
                           s.root.string() + R"("},{"name":"日志目录","ok":true,"detail":")" +
                           (s.root / "logs").string() +
                           R"("},{"name":"命令通道","ok":true,"detail":"invoke 往返成功"}]})";
  EXPECT_EQ(report_in_child(s), want);
  auto p = parse_boot_progress(read_file_or_empty(s.state / "boot-progress.json"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->stages, std::vector<std::string>{"health_ok"});
  // regex_match must cover the whole file, so a second log line would fail the case; only the
  // digits in brackets are free.
  EXPECT_TRUE(std::regex_match(read_file_or_empty(s.state / "update.log"),
                               std::regex("\\[[0-9]+\\] 启动自检通过（版本/数据根/日志目录/命令通道）\n")));
  // The write probe must be gone again after the check.
  EXPECT_FALSE(fs::exists(s.root / ".velmo-write-probe"));
}

TEST(HealthCheck, VersionMismatchFailsWithoutRecordingAStage) {
  if (data_root()) GTEST_SKIP() << "the data root is already fixed in this process; run the case on its own";
  Setting s = fresh_setting("1.53.0");
  const std::string out = report_in_child(s);
  // The version check comes first, so its failed entry directly follows "checks":[ and the later
  // entries need not be spelled out.
  EXPECT_NE(out.find(R"("ok":false,"checks":[{"name":"版本","ok":false,"detail":"本进程 1.52.0，目标 1.53.0"})"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(s.state / "boot-progress.json"));
  EXPECT_TRUE(std::regex_match(read_file_or_empty(s.state / "update.log"),
                               std::regex("\\[[0-9]+\\] 启动自检没过：版本：本进程 1\\.52\\.0，目标 1\\.53\\.0\n")));
}

TEST(HealthCheck, FailuresAreListedInTableOrder) {
  if (data_root()) GTEST_SKIP() << "the data root is already fixed in this process; run the case on its own";
  Setting s = fresh_setting("9.9.9");
  // A plain file in the way blocks the folder even when the tests run as root, where permission
  // bits would not.
  write_file(s.root / "logs", "a file where the logs folder belongs");
  const std::string out = report_in_child(s);
  EXPECT_NE(out.find(R"({"name":"日志目录","ok":false,"detail":")" + (s.root / "logs").string() + "\"}"),
            std::string::npos)
      << out;
  // Only failures are joined, in the order of the checks: version, then log folder. The data root
  // and command channel lie between and after them in the table but pass, so they are not named.
  EXPECT_TRUE(std::regex_match(read_file_or_empty(s.state / "update.log"),
                               std::regex("\\[[0-9]+\\] 启动自检没过：版本：本进程 1\\.52\\.0，目标 9\\.9\\.9；日志目录：" +
                                          (s.root / "logs").string() + "\n")))
      << read_file_or_empty(s.state / "update.log");
}

TEST(HealthCheck, UnreadableStateIsTheAnswer) {
  if (data_root()) GTEST_SKIP() << "the data root is already fixed in this process; run the case on its own";
  Setting s = fresh_setting("");
  // A lone bracket is broken JSON. It must give an error, not the "nothing pending" answer that a
  // missing file gets.
  write_file(s.state / "active.json", "[");
  EXPECT_TRUE(report_in_child(s).starts_with("ERR 读取更新状态失败："));
}

}  // namespace
}  // namespace velmo
