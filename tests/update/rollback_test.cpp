/*
 * Checks how a version is read from an executable and how backups become rollback targets. The
 * version sits in a marker inside the binary, so it can be read without running the program and
 * can be stamped into a copy. The target list uses the same marker, along with the folder name,
 * its stamp and the snapshot file that shows a backup was verified.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/version_marker.h"
#include "platform/process_info.h"
#include "support/test_env.h"
#include "update/apply_state.h"
#include "update/rollback.h"
#include "velmo/build_info.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::read_file_or_empty;
using test::write_file;

TEST(VersionMarker, OwnVersionIsReadFromTheBinaryAndCanBeStampedIntoACopy) {
  EXPECT_EQ(marked_version(), build::kVersion);
  auto self = platform::current_exe_path();
  ASSERT_TRUE(self);
  EXPECT_EQ(exe_file_version(*self), build::kVersion);

  // Stamps a copy, as the running binary must keep its own version; both are read again afterwards
  // to show that only the copy changed.
  const fs::path copy = test::fresh_dir("stamp") / "velmo";
  fs::copy_file(*self, copy);
  ASSERT_TRUE(stamp_version_marker(copy, "1.53.0"));
  EXPECT_EQ(exe_file_version(copy), "1.53.0");
  EXPECT_EQ(exe_file_version(*self), build::kVersion);
  EXPECT_EQ(fs::status(copy).permissions(), fs::status(*self).permissions());  // still executable
  EXPECT_FALSE(stamp_version_marker(copy, "../1.0"));
}

TEST(VersionMarker, FilesWithoutAPlausibleMarkerHaveNoVersion) {
  const fs::path dir = test::fresh_dir("nomark");
  write_file(dir / "plain", "just text");
  write_file(dir / "odd", "xx" + version_marker_bytes("1.0/../x") + "yy");
  // The first 30 bytes of a marker stand for a file that ends in the middle of it.
  write_file(dir / "cut", version_marker_bytes("1.2.3").substr(0, 30));
  // The marker is found between other bytes, and four number parts are accepted here, although
  // parse_version refuses them.
  write_file(dir / "good", "xx" + version_marker_bytes("1.52.0.7") + "yy");
  fs::create_directories(dir / "folder");
  for (const char* n : {"plain", "odd", "cut", "folder", "missing"}) EXPECT_FALSE(exe_file_version(dir / n)) << n;
  EXPECT_EQ(exe_file_version(dir / "good"), "1.52.0.7");
}

class RollbackTargets : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test::fresh_dir("backups") / "VelmoUpdateBackup"; }
  fs::path backup(const std::string& name, const std::string& version, bool verified = true) {
    const fs::path dir = root_ / name;
    write_file(dir / "velmo", "ELF" + version_marker_bytes(version));
    if (verified) write_file(dir / kBackupSnapshotName, "{}");
    return dir;
  }
  fs::path root_;
};

// Two backups remain: 1.51.0 with stamp 300, which displaces the one with stamp 100, and 1.50.2,
// whose stamp +200 is read as 200. Several of the others carry higher stamps, up to 950, so a
// filter that let one through would change the size or the order of the list.
TEST_F(RollbackTargets, NewestVerifiedBackupOfEachOtherVersionNewestFirst) {
  backup("1.51.0__100", "1.51.0");
  const auto b = backup("1.51.0__300", "1.51.0");
  const auto c = backup("1.50.2__+200", "1.50.2");
  backup("1.52.0__400", "1.52.0");             // the running version
  backup("1.49.0__500", "1.49.0", false);      // never verified
  backup("1.48.0_600", "1.48.0");              // single underscore
  backup("1.47.0__7a", "1.47.0");              // letters in the stamp
  write_file(root_ / "1.46.0__800" / "notes", "no executable");
  write_file(root_ / "1.45.0__900", "a file");
  write_file(root_ / "1.44.0__950" / "velmo", "no marker");
  write_file(root_ / "1.44.0__950" / kBackupSnapshotName, "{}");

  auto list = list_rollback_targets(root_, "1.52.0", "velmo");
  ASSERT_EQ(list.size(), 2u);
  // Compares the dumped text, so the order of the keys counts too. The size is computed with
  // dir_size because it covers the marker and the snapshot file together.
  EXPECT_EQ(rollback_target_json(list[0]).dump(),
            R"({"version":"1.51.0","path":")" + b.string() + R"(","stampMs":300,"sizeBytes":)" +
                std::to_string(dir_size(b)) + "}");
  EXPECT_EQ(list[1].path, c.string());
  EXPECT_EQ(list[1].stamp_ms, 200u);
  EXPECT_TRUE(list_rollback_targets(root_ / "missing", "1.52.0", "velmo").empty());
}

}  // namespace
}  // namespace velmo
