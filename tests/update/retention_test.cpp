/*
 * Fills a temporary tree with backups, failed installations and runner folders, runs one pruning
 * pass and compares what is kept, deleted and logged. The pass works from one set of inputs: the
 * roots, the path of the running executable and, optionally, the update in progress. Folder names
 * drive the choice, as a version and a decimal stamp joined by two underscores, and names of
 * another form are left alone. Stamp parsing and the free-space measure are checked on their own.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "support/test_env.h"
#include "update/retention.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::read_file_or_empty;
using test::write_file;

// A backup root, an install folder with its neighbours, a runner root and a state folder, all in
// one temporary folder.
class Retention : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = test::fresh_dir("prune");
    in_.backup_root = base_ / "VelmoUpdateBackup";
    in_.exe = base_ / "apps" / "Tool" / "velmo";
    in_.runner_root = base_ / "VelmoCode" / "update-runner";
    in_.active_path = base_ / "VelmoCode" / "update-state" / "active.json";
    write_file(*in_.exe, "exe");
  }
  fs::path backup(const std::string& name, size_t bytes = 1) {
    write_file(*in_.backup_root / name / "velmo", std::string(bytes, 'x'));
    return *in_.backup_root / name;
  }
  // Returns the text after the bracketed number of each matching line. A line of another shape is
  // skipped, so a change of the log format shows up as a wrong line count.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::string text = read_file_or_empty(in_.active_path->parent_path() / "update.log");
    std::regex line("\\[[0-9]+\\] ([^\n]*)\n");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }
  fs::path base_;
  PruneInputs in_;
};

// By stamp the order is e 500, d 400, c 300, b 200, cur 150, a 100. Protected backups do not use
// up the two newest places: e is protected, so d and c take them. cur is older than b and survives
// only as the running version, which leaves b and a to be deleted.
TEST_F(Retention, BackupsKeepTheRunningTheInProgressAndTheTwoNewest) {
  const auto a = backup("1.49.0__100", 3 << 20);
  const auto cur = backup("1.52.0__150");
  const auto b = backup("1.50.0__200");
  const auto c = backup("1.51.0__300");
  const auto d = backup("1.51.5__400");
  const auto e = backup("1.53.0__500");  // the update in progress
  ApplyState active;
  active.backup_dir = e.string();
  active.version = "1.53.0";
  in_.active = active;
  // Left alone and not logged: no stamp, letters in the stamp, a plain file.
  for (const char* odd : {"1.2.0__abc", "1.2.0", "1__2__x"}) fs::create_directories(*in_.backup_root / odd);
  write_file(*in_.backup_root / "1.2.0__123", "file");

  auto r = prune_update_backups_with(in_, "1.52.0");
  EXPECT_EQ(r.kept, (std::vector<std::string>{e.string() + "（永久保护：正在执行的更新）", d.string() + "（最近第 1 份）",
                                              c.string() + "（最近第 2 份）", cur.string() + "（永久保护：当前版本）"}));
  EXPECT_EQ(r.deleted, (std::vector<std::string>{b.string() + "（0 MB）", a.string() + "（3 MB）"}));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  for (const char* odd : {"1.2.0__abc", "1.2.0", "1__2__x", "1.2.0__123"}) EXPECT_TRUE(fs::exists(*in_.backup_root / odd));
  // The large backup holds 3 × 1048576 bytes and the other a single byte, so the sum is exact
  // although the log rounds them to 3 MB and 0 MB.
  EXPECT_EQ(r.freed, (3u << 20) + 1u);

  const auto lines = log_lines();
  // Four kept, two deleted and one total line, in that order, so index 4 is the first deletion and
  // index 6 the total.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "备份保留：" + e.string() + "（永久保护：正在执行的更新）");
  EXPECT_EQ(lines[4], "备份清理：删掉 " + b.string() + "（0 MB）");
  EXPECT_EQ(lines[6], "备份清理：共腾出 3 MB");
}

// Splitting 1__2__3 at the last separator gives version 1__2 and stamp 3; splitting at the first
// would give the version 1 and miss the running one. The folder qualifies for both protections and
// is listed once, under the running version.
TEST_F(Retention, RunningVersionWinsOverInProgressAndStampsSplitAtTheLastSeparator) {
  const auto both = backup("1__2__3");
  ApplyState active;
  active.backup_dir = both.string();
  in_.active = active;
  auto r = prune_update_backups_with(in_, "1__2");
  EXPECT_EQ(r.kept, std::vector<std::string>{both.string() + "（永久保护：当前版本）"});
  EXPECT_TRUE(r.deleted.empty());
  // Nothing deleted: no total line.
  for (const auto& l : log_lines()) EXPECT_FALSE(l.starts_with("备份清理：共腾出")) << l;
}

// Only neighbours named after the install folder, then .failed- and a decimal stamp, are
// candidates. Other.failed-300 has the highest stamp but belongs to another folder, so it neither
// counts as the newest nor gets deleted.
TEST_F(Retention, FailedInstallationsKeepOnlyTheNewest) {
  const fs::path apps = base_ / "apps";
  for (const char* n : {"Tool.failed-100", "Tool.failed-200", "Other.failed-300", "Tool.failed-x"})
    fs::create_directories(apps / n);
  auto r = prune_update_backups_with(in_, "1.52.0");
  EXPECT_EQ(r.kept, std::vector<std::string>{(apps / "Tool.failed-200").string() + "（最近一次回滚留的）"});
  EXPECT_FALSE(fs::exists(apps / "Tool.failed-100"));
  for (const char* n : {"Tool", "Tool.failed-200", "Other.failed-300", "Tool.failed-x"}) EXPECT_TRUE(fs::exists(apps / n));
}

// One folder is kept for the version of the active update and one because the running executable
// lies inside it; 1.51.0 has neither reason.
TEST_F(Retention, RunnerFoldersInUseSurvive) {
  for (const char* n : {"1.53.0", "1.51.0", "rollback-5"}) fs::create_directories(*in_.runner_root / n);
  ApplyState active;
  active.version = "1.53.0";
  in_.active = active;
  in_.exe = *in_.runner_root / "rollback-5" / "velmo-runner";
  auto r = prune_update_backups_with(in_, "1.52.0");
  EXPECT_TRUE(fs::exists(*in_.runner_root / "1.53.0"));
  EXPECT_TRUE(fs::exists(*in_.runner_root / "rollback-5"));
  EXPECT_FALSE(fs::exists(*in_.runner_root / "1.51.0"));
  EXPECT_EQ(r.kept.size(), 2u);
}

TEST_F(Retention, StampsAreUnsignedDecimalUpTo128Bits) {
  EXPECT_EQ(parse_stamp("+17"), 17u);
  // This is 2 to the power of 128 minus 1, the largest value that fits. The last entry of the
  // refused list is one more and must fail instead of wrapping to zero.
  EXPECT_TRUE(parse_stamp("340282366920938463463374607431768211455"));
  for (const char* bad : {"", "+", "++1", "-1", "1a", " 1", "340282366920938463463374607431768211456"})
    EXPECT_FALSE(parse_stamp(bad)) << bad;
}

// Neither not nor yet exists below dir, so the second call has to climb two levels before it can
// measure.
TEST(DiskFree, MeasuresTheNearestExistingAncestor) {
  const fs::path dir = test::fresh_dir("free");
  auto here = disk_free_bytes(dir);
  auto below = disk_free_bytes(dir / "not" / "yet");
  ASSERT_TRUE(here && below);
  EXPECT_GT(*here, 0u);
}

}  // namespace
}  // namespace velmo
