/*
 * Runs the same checks for both values of BeneathWay, so the kernel route and the walk have to
 * agree on file contents and errno values. Each test makes a root and a folder outside it, opens
 * the root once with open_root and resolves relative names against that handle. One test goes
 * through a table of links, a loop and missing names and then creates folders; the other keeps
 * exchanging a folder with a link on a second thread while the main thread opens through it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/fs.h"
#include "core/open_beneath.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// A read error comes back in angle brackets, so it cannot equal "inside" and its text shows up in
// the failed comparison.
std::string contents(int fd) {
  auto r = read_rest(fd);
  return r ? *r : "<" + r.error() + ">";
}

// Both ways of resolving: the kernel's (with the walk behind it) and the walk alone.
class OpenBeneath : public testing::TestWithParam<BeneathWay> {};

TEST_P(OpenBeneath, LinksAreFollowedOnlyWhileTheyStayBeneathTheRoot) {
  const fs::path root = test::fresh_dir("root");
  const fs::path outside = test::fresh_dir("outside");
  test::write_file(root / "a" / "f.txt", "inside");
  test::write_file(outside / "secret", "outside");
  fs::create_directory_symlink("a", root / "rel");
  fs::create_directory_symlink(root / "a", root / "abs");
  // The target is read from the folder holding the link, root/a, so it climbs to the root and
  // comes down again without passing above it.
  fs::create_symlink("../a/f.txt", root / "a" / "back");
  fs::create_directory_symlink("../" + outside.filename().string(), root / "up");
  fs::create_directory_symlink(outside, root / "outabs");
  fs::create_symlink("loop", root / "loop");
  auto r = open_root(root);
  ASSERT_TRUE(r.has_value());

  // In "a/../../x/secret" the first ".." returns to the root and the second would leave it, so
  // EXDEV is wanted although this test creates no x.
  const struct {
    const char* rel;
    int err;  // 0: opens f.txt
  } rows[] = {
      {"a/f.txt", 0},          {"rel/f.txt", 0},        {"abs/f.txt", 0},
      {"a/back", 0},           {"a/../a/./f.txt", 0},   {"abs/../rel/../a/back", 0},
      {"up/secret", EXDEV},    {"outabs/secret", EXDEV}, {"a/../../x/secret", EXDEV},
      {"loop", ELOOP},         {"missing/x", ENOENT},   {"a/f.txt/x", ENOTDIR},
  };
  for (const auto& row : rows) {
    auto fd = open_beneath(*r, row.rel, O_RDONLY, 0, GetParam());
    if (row.err == 0) {
      ASSERT_TRUE(fd.has_value()) << row.rel << ": " << fd.error();
      EXPECT_EQ(contents(fd->get()), "inside") << row.rel;
    } else {
      ASSERT_FALSE(fd.has_value()) << row.rel;
      EXPECT_EQ(fd.error(), row.err) << row.rel;
    }
  }
  // O_NOFOLLOW still refuses a link as the last name.
  auto nofollow = open_beneath(*r, "a/back", O_RDONLY | O_NOFOLLOW, 0, GetParam());
  ASSERT_FALSE(nofollow.has_value());
  EXPECT_EQ(nofollow.error(), ELOOP);

  // Folders are created on the way, never through a link leading out.
  auto made = open_dir_beneath(*r, "rel/new/deep", true, GetParam());
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(fs::is_directory(root / "a" / "new" / "deep"));
  auto out = open_dir_beneath(*r, "up/new", true, GetParam());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), EXDEV);
  // The error alone would not show whether a folder had been made before the refusal.
  EXPECT_FALSE(fs::exists(outside / "new"));
}

// A folder exchanged with a link to the outside while paths through it are opened: whatever opens
// is the inside file.
TEST_P(OpenBeneath, AFolderSwappedForALinkNeverLeadsOut) {
  const fs::path root = test::fresh_dir("root");
  const fs::path outside = test::fresh_dir("outside");
  test::write_file(root / "d" / "f.txt", "inside");
  test::write_file(outside / "f.txt", "outside");
  fs::create_directory_symlink(outside, root / "l");
  auto r = open_root(root);
  ASSERT_TRUE(r.has_value());

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      // RENAME_EXCHANGE swaps the two names in one step, so d exists throughout, either as the
      // real folder or as the link.
      if (::renameat2(AT_FDCWD, (root / "d").c_str(), AT_FDCWD, (root / "l").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int opened = 0;
  // Makes at least 2000 tries and goes on, up to 200000, only while nothing has opened, since
  // refusals alone would prove nothing about contents.
  for (int i = 0; i < 2000 || (opened == 0 && i < 200000); ++i) {
    auto fd = open_beneath(*r, "d/f.txt", O_RDONLY, 0, GetParam());
    // A refusal is a fair answer when d is the link at that moment.
    if (!fd) continue;
    ++opened;
    ASSERT_EQ(contents(fd->get()), "inside");
  }
  stop = true;
  swapper.join();
  EXPECT_GT(opened, 0);
  EXPECT_GT(swaps.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, OpenBeneath, testing::Values(BeneathWay::kKernelFirst, BeneathWay::kWalk),
                         [](const auto& info) {
                           return info.param == BeneathWay::kWalk ? std::string("Walk") : std::string("KernelFirst");
                         });

}  // namespace
}  // namespace velmo
