/*
 * Checks how an installation tree is scanned, compared and copied, and how a backup is put back in
 * its place. A scan maps relative paths to facts about the files, and two trees count as equal
 * when those facts agree. A restore works from a copy, so the backup stays usable, and moves the
 * replaced tree aside under a failed- name. The restore tests measure their results with the same
 * scan and comparison, so the InstallTree tests have to hold for them to mean anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/test_env.h"
#include "update/install_tree.h"
#include "update/rollback.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::read_file_or_empty;
using test::write_file;

// Builds the smallest tree that covers the cases: an executable, a nested plain file and an empty
// folder.
void make_tree(const fs::path& root, const std::string& exe_body) {
  write_file(root / "velmo", exe_body);
  fs::permissions(root / "velmo", fs::perms::owner_exec, fs::perm_options::add);
  write_file(root / "a" / "b" / "c.txt", "ccc");
  fs::create_directories(root / "empty");
}

TEST(InstallTree, SnapshotsTellContentsAndTheExecutableBitApart) {
  const fs::path base = test::fresh_dir("trees");
  make_tree(base / "one", "old!");
  auto one = scan_install_tree(base / "one");
  ASSERT_TRUE(one) << one.error();
  // The two files alone; the folders, empty or not, have no entries of their own.
  ASSERT_EQ(one->size(), 2u);
  // Keys are relative to the scanned root, which lets trees in different places be compared.
  EXPECT_TRUE(one->contains("a/b/c.txt"));
  EXPECT_TRUE(one->at("velmo").executable);
  EXPECT_FALSE(one->at("a/b/c.txt").executable);

  struct Case {
    const char* name;
    void (*change)(const fs::path&);
    bool equal;
  };
  const Case cases[] = {
      {"without the empty folder", [](const fs::path& r) { fs::remove(r / "empty"); }, true},
      {"with the backup's own snapshot file", [](const fs::path& r) { write_file(r / kBackupSnapshotName, "{}"); }, true},
      {"same size, other bytes", [](const fs::path& r) { write_file(r / "velmo", "new!"); }, false},
      {"executable bit lost", [](const fs::path& r) { fs::permissions(r / "velmo", fs::perms::owner_exec, fs::perm_options::remove); }, false},
      {"one more file", [](const fs::path& r) { write_file(r / "x", ""); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new tree for every case, so that one change does not carry over into the next.
    const fs::path other = base / ("case" + std::to_string(n++));
    make_tree(other, "old!");
    c.change(other);
    auto snap = scan_install_tree(other);
    ASSERT_TRUE(snap) << c.name;
    EXPECT_EQ(compare_install_trees(*one, *snap), c.equal) << c.name;
  }
}

TEST(InstallTree, LinksAndSpecialFilesAreRefused) {
  const fs::path base = test::fresh_dir("links");
  make_tree(base / "src", "x");
  // The link leads to velmo inside the same tree and is refused all the same: the rule is about
  // links as such, not about where they point.
  fs::create_symlink("../velmo", base / "src" / "a" / "link");
  auto scan = scan_install_tree(base / "src");
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error(), "目录含不支持的链接或特殊文件");
  auto copy = copy_install_tree(base / "src", base / "dst");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), "安装目录含不支持的链接或特殊文件");
}

class Restore : public ::testing::Test {
 protected:
  // Prepares the backup but not the installation, whose state each test chooses. The apps folder
  // does not exist yet either, and siblings() would throw without it.
  void SetUp() override {
    base_ = test::fresh_dir("restore");
    state_.install_dir = (base_ / "apps" / "Velmo").string();
    state_.backup_dir = (base_ / "VelmoUpdateBackup" / "1.53.0__7").string();
    state_.state_dir = (base_ / "state").string();
    state_.executable = "velmo";
    make_tree(state_.backup_dir, "1.52.0 program");
    // Stands for the file that belongs to the backup and must not end up in the installation. Its
    // empty object does not hinder a restore.
    write_file(fs::path(state_.backup_dir) / kBackupSnapshotName, "{}");
  }
  std::vector<std::string> siblings() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(base_ / "apps")) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, and the tests compare by position.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path base_;
  ApplyState state_;
};

TEST_F(Restore, ExchangesTheBackupInAndKeepsTheReplacedTreeAside) {
  make_tree(state_.install_dir, "1.53.0 broken program");
  const auto backup_before = scan_install_tree(state_.backup_dir);
  ASSERT_TRUE(restore_from_backup(state_, "用户手动回到 1.52.0"));
  EXPECT_EQ(read_file_or_empty(fs::path(state_.install_dir) / "velmo"), "1.52.0 program");
  // Needs its own check, because the tree comparison below ignores this file and would pass with
  // it present.
  EXPECT_FALSE(fs::exists(fs::path(state_.install_dir) / kBackupSnapshotName));
  EXPECT_TRUE(compare_install_trees(*scan_install_tree(state_.install_dir), *backup_before));
  EXPECT_TRUE(compare_install_trees(*scan_install_tree(state_.backup_dir), *backup_before));  // backup unchanged
  const auto names = siblings();
  // Exactly two names also proves that no staging folder was left behind.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "Velmo");
  EXPECT_TRUE(names[1].starts_with("Velmo.failed-")) << names[1];
  EXPECT_EQ(read_file_or_empty(base_ / "apps" / names[1] / "velmo"), "1.53.0 broken program");
  EXPECT_TRUE(read_file_or_empty(base_ / "state" / "update.log").ends_with("] 已恢复：用户手动回到 1.52.0\n"));
}

TEST_F(Restore, MissingInstallationIsCreatedWithoutAFailedFolder) {
  fs::create_directories(base_ / "apps");
  ASSERT_TRUE(restore_from_backup(state_, "r"));
  // Nothing was replaced, so there is no tree to set aside.
  EXPECT_EQ(siblings(), std::vector<std::string>{"Velmo"});
  EXPECT_EQ(read_file_or_empty(fs::path(state_.install_dir) / "velmo"), "1.52.0 program");
}

TEST_F(Restore, ABackupThatCannotBeCopiedLeavesTheInstallationUntouched) {
  make_tree(state_.install_dir, "current program");
  // Copying refuses links, so this one makes the restore fail after the backup has been found.
  fs::create_symlink("/etc/passwd", fs::path(state_.backup_dir) / "a" / "evil");
  auto r = restore_from_backup(state_, "r");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("恢复旧版目录失败，已尝试复原坏目录：")) << r.error();
  // Neither a staging nor a failed folder remains, so the attempt left no trace beside the
  // installation.
  EXPECT_EQ(siblings(), std::vector<std::string>{"Velmo"});
  EXPECT_EQ(read_file_or_empty(fs::path(state_.install_dir) / "velmo"), "current program");
}

TEST_F(Restore, LeftoverStagingFoldersAreRemoved) {
  make_tree(state_.install_dir, "current program");
  fs::create_directories(base_ / "apps" / "Velmo.staging-12");
  fs::create_directories(base_ / "apps" / "Velmo.failed-11");
  // Removes by the staging- name alone. The failed- folder stays, since it holds a replaced
  // installation rather than a half-made copy.
  remove_staging_leftovers(state_.install_dir);
  EXPECT_EQ(siblings(), (std::vector<std::string>{"Velmo", "Velmo.failed-11"}));
}

}  // namespace
}  // namespace velmo
