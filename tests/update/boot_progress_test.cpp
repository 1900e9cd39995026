/*
 * Checks the record of how far an updated program got while starting, and the healthy mark that
 * depends on it. A stage is recorded only while active.json describes a pending update, which
 * supplies the version for a new record and may name the progress file. update_mark_healthy later
 * holds that record against the pending version and writes the marker if both the version and the
 * stages fit. Stage names reach the record from the program through record_boot_stage, or from the
 * page through the stricter update_boot_stage.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "support/test_env.h"
#include "update/apply_state.h"
#include "update/boot_progress.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::read_file_or_empty;
using test::write_file;

// Each test gets its own LOCALAPPDATA, so the update-state folder is its own.
class BootStage : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = test::fresh_dir("local");
    ::setenv("LOCALAPPDATA", local_.c_str(), 1);
    // Just the path is built. The folder stays absent until something writes to it, so a test can
    // prove that a call wrote nothing by checking that it does not exist.
    state_dir_ = local_ / "VelmoCode" / "update-state";
  }
  // Makes an update pending by writing active.json. With an empty progress_file the record goes to
  // boot-progress.json in the state folder. A failed ASSERT here leaves this helper but not the
  // calling test, which would run on without a state.
  void pending(const std::string& version, const std::string& progress_file = "") {
    ApplyState s;
    s.version = version;
    s.health_file = (state_dir_ / "health.json").string();
    s.progress_file = progress_file;
    ASSERT_TRUE(write_apply_state(state_dir_ / "active.json", s));
  }
  fs::path progress() const { return state_dir_ / "boot-progress.json"; }

  fs::path local_;
  fs::path state_dir_;
};

TEST_F(BootStage, NoPendingUpdateRecordsNothing) {
  EXPECT_FALSE(record_boot_stage("boot_started"));
  EXPECT_FALSE(fs::exists(state_dir_));
  // The result carries either a flag or an error. Comparing it with false demands success with
  // nothing recorded, so an error would fail here too.
  EXPECT_EQ(update_boot_stage("frontend_loaded"), false);
  EXPECT_FALSE(fs::exists(state_dir_));
}

TEST_F(BootStage, WritesTheRecordByteForByteAndKeepsEachStageOnce) {
  pending("1.52.0");
  ASSERT_TRUE(record_boot_stage("boot_started"));
  ASSERT_TRUE(record_boot_stage("rust_ready"));
  const std::string once = read_file_or_empty(progress());
  // Reporting a stage again succeeds and leaves the list as it was, with boot_started still in
  // first place.
  ASSERT_TRUE(record_boot_stage("boot_started"));
  const std::string twice = read_file_or_empty(progress());

  // regex_match has to cover the whole text, so this also rules out a trailing newline or a third
  // stage.
  const std::regex shape(
      "\\{\n  \"version\": \"1\\.52\\.0\",\n  \"stages\": \\[\n    \"boot_started\",\n    \"rust_ready\"\n  \\],\n"
      "  \"updated_at_ms\": [0-9]+\n\\}");
  EXPECT_TRUE(std::regex_match(once, shape)) << once;
  EXPECT_TRUE(std::regex_match(twice, shape)) << twice;
  auto a = parse_boot_progress(once);
  auto b = parse_boot_progress(twice);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->stages, b->stages);
  // Not strictly greater, because both writes can fall within the same millisecond.
  EXPECT_GE(b->updated_at_ms, a->updated_at_ms);
  // Guards the unit: the present time in seconds has ten digits and would fall far below this
  // thirteen-digit bound.
  EXPECT_GT(a->updated_at_ms, 1'600'000'000'000u);
}

TEST_F(BootStage, EmptyStageListIsWrittenAsEmptyBrackets) {
  // An empty list stays on one line, unlike a filled one, which puts every stage on a line of its
  // own.
  EXPECT_EQ(serialize_boot_progress(BootProgress{"v", {}, 7}),
            "{\n  \"version\": \"v\",\n  \"stages\": [],\n  \"updated_at_ms\": 7\n}");
}

TEST_F(BootStage, DamagedRecordIsReplaced) {
  pending("2.0.0");
  // In order: not JSON, updated_at_ms missing, version not a string, a stage not a string, a
  // negative time. The last four are valid JSON, so the check has to reach the member types and
  // the range.
  for (const char* damaged : {"{not json", R"({"version":"x","stages":["a"]})", R"({"version":1,"stages":[],"updated_at_ms":1})",
                              R"({"version":"x","stages":[1],"updated_at_ms":1})",
                              R"({"version":"x","stages":[],"updated_at_ms":-5})"}) {
    write_file(progress(), damaged);
    ASSERT_TRUE(record_boot_stage("rust_ready"));
    auto p = parse_boot_progress(read_file_or_empty(progress()));
    ASSERT_TRUE(p) << damaged;
    EXPECT_EQ(p->version, "2.0.0") << damaged;
    // Nothing is salvaged from a damaged record: the stage "a" of the second text is gone, and the
    // version comes from the pending state.
    EXPECT_EQ(p->stages, std::vector<std::string>{"rust_ready"}) << damaged;
  }
}

TEST_F(BootStage, ForeignVersionInTheRecordIsKept) {
  pending("2.0.0");
  write_file(progress(), R"({"version":"1.9.0","stages":["boot_started"],"updated_at_ms":5})");
  // A readable record is extended even if it belongs to another version, and its version is not
  // updated to 2.0.0. Such a mix cannot lead to a healthy mark, since update_mark_healthy refuses
  // a record whose version differs from the pending one.
  ASSERT_TRUE(record_boot_stage("rust_ready"));
  auto p = parse_boot_progress(read_file_or_empty(progress()));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, "1.9.0");
  EXPECT_EQ(p->stages, (std::vector<std::string>{"boot_started", "rust_ready"}));
}

TEST_F(BootStage, ProgressFileOfTheStateWins) {
  const fs::path elsewhere = test::fresh_dir("elsewhere") / "deep" / "progress.json";
  pending("3.0.0", elsewhere.string());
  ASSERT_TRUE(record_boot_stage("boot_started"));
  EXPECT_TRUE(fs::exists(elsewhere));  // its folder was created
  EXPECT_FALSE(fs::exists(progress()));
}

TEST_F(BootStage, FailedWriteIsNotedInTheUpdateLogAndStillCounts) {
  pending("1.0.0");
  fs::create_directories(progress());  // a folder where the record should be: the rename fails
  // True means that an update is pending, not that the stage reached the disk. The failure shows
  // only in the log, so a caller must not take the return value as proof of a record.
  EXPECT_TRUE(record_boot_stage("boot_started"));
  const std::string log = read_file_or_empty(state_dir_ / "update.log");
  EXPECT_TRUE(std::regex_match(log, std::regex("\\[[0-9]+\\] 启动阶段 boot_started 没写进去：.+\n"))) << log;
  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(state_dir_))
    EXPECT_EQ(e.path().filename().string().find(".velmo-tmp"), std::string::npos) << e.path();
}

TEST_F(BootStage, PageMayReportOnlyFrontendLoaded) {
  pending("1.0.0");
  // Real stages such as health_ok are refused here as well, because the page may not vouch for
  // what the program reports itself. The match is exact, so a capital letter fails too.
  for (const char* other : {"boot_started", "rust_ready", "health_ok", "Frontend_loaded", ""}) {
    auto r = update_boot_stage(other);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("不认识的启动阶段：") + other);
  }
  // The refusal comes before any write, even though an update is pending.
  EXPECT_FALSE(fs::exists(progress()));
  EXPECT_EQ(update_boot_stage("frontend_loaded"), true);
  EXPECT_EQ(parse_boot_progress(read_file_or_empty(progress()))->stages, std::vector<std::string>{"frontend_loaded"});
}

TEST_F(BootStage, UnreadableStateCountsAsNoUpdate) {
  write_file(state_dir_ / "active.json", "{\"version\": 3}");
  auto loaded = load_apply_state();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("读取更新状态失败：")) << loaded.error();
  // The load error seen above is folded into the same answer as having no update, so a damaged
  // state does not surface as an error while recording.
  EXPECT_FALSE(record_boot_stage("boot_started"));
  EXPECT_FALSE(fs::exists(progress()));
}

TEST_F(BootStage, StateThatIsNotARegularFileIsNoState) {
  fs::create_directories(state_dir_ / "active.json");
  auto loaded = load_apply_state();
  // A folder in place of active.json gives success without a value, unlike a regular file that
  // cannot be parsed, which gives an error.
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(BootStage, StateFolderFollowsXdgStateHomeWithoutLocalAppData) {
  ::unsetenv("LOCALAPPDATA");
  const fs::path xdg = test::fresh_dir("xdg-state");
  ::setenv("XDG_STATE_HOME", xdg.c_str(), 1);
  EXPECT_EQ(update_state_dir(), xdg / "VelmoCode" / "update-state");
  ::setenv("LOCALAPPDATA", local_.c_str(), 1);
  // Both variables are set now, so this proves that LOCALAPPDATA comes first. That also keeps the
  // leftover XDG_STATE_HOME from affecting later tests of this fixture, whose SetUp sets
  // LOCALAPPDATA again.
  EXPECT_EQ(update_state_dir(), state_dir_);
}

TEST_F(BootStage, UpdateLogLinesAreAppendedWhole) {
  // The first argument is the path of the state file, not of the log; update.log is placed beside
  // it.
  ASSERT_TRUE(append_update_log(state_dir_ / "active.json", "一"));
  ASSERT_TRUE(append_update_log(state_dir_ / "active.json", "two"));
  const std::string log = read_file_or_empty(state_dir_ / "update.log");
  EXPECT_TRUE(std::regex_match(log, std::regex("\\[[0-9]{13}\\] 一\n\\[[0-9]{13}\\] two\n"))) << log;
}

TEST_F(BootStage, HealthyMarkNeedsAllFourStagesOfThePendingVersion) {
  const fs::path marker = state_dir_ / "health.json";
  EXPECT_TRUE(update_mark_healthy());  // nothing pending: nothing written
  EXPECT_FALSE(fs::exists(state_dir_));

  pending("1.53.0");
  // With an update pending but no progress file yet, marking is an error rather than a quiet
  // success.
  auto unread = update_mark_healthy();
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().starts_with("读取启动进度失败：")) << unread.error();

  struct Case {
    const char* progress;
    const char* error;
  };
  // The first record fits the version but lacks two stages, which the message names. The second
  // has all four stages in a different order, so the version alone causes the refusal.
  const Case cases[] = {
      {R"({"version":"1.53.0","stages":["boot_started","rust_ready"],"updated_at_ms":1})",
       "启动进度不全，拒绝写健康标记：缺 frontend_loaded、health_ok"},
      {R"({"version":"1.52.0","stages":["health_ok","frontend_loaded","rust_ready","boot_started"],"updated_at_ms":1})",
       "启动进度里的版本 1.52.0 和目标的 1.53.0 对不上，拒绝写健康标记"},
  };
  for (const auto& c : cases) {
    // The log is appended to, and the match below covers the whole file, so a line from the
    // previous case would break it.
    fs::remove(state_dir_ / "update.log");
    write_file(progress(), c.progress);
    auto r = update_mark_healthy();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(std::regex_match(read_file_or_empty(state_dir_ / "update.log"),
                                 std::regex(std::string("\\[[0-9]+\\] ") + c.error + "\n")));
    EXPECT_FALSE(fs::exists(marker));
  }

  write_file(progress(),
             R"({"version":"1.53.0","stages":["boot_started","rust_ready","frontend_loaded","health_ok"],"updated_at_ms":1})");
  ASSERT_TRUE(update_mark_healthy());
  const std::string text = read_file_or_empty(marker);
  // The marker is written to the health_file of the state. Its keys stand in alphabetical order,
  // unlike the progress record, which starts with the version.
  EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"healthy_at_ms\": [0-9]+,\n  \"stages\": \\[\n    \"boot_started\",\n"
                                                "    \"rust_ready\",\n    \"frontend_loaded\",\n    \"health_ok\"\n  \\],\n"
                                                "  \"version\": \"1\\.53\\.0\"\n\\}")))
      << text;
  // Only the end is compared, because the log still holds the refusal from the last case.
  EXPECT_TRUE(read_file_or_empty(state_dir_ / "update.log").ends_with("] 六级判定全过，已写健康标记\n"));
}

}  // namespace
}  // namespace velmo
