// Undo and diff never reach through a link out of the workspace, damaged index lines cost only
// themselves, and appends and undos of one key never lose each other's records.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/diff.h"
#include "checkpoint/index.h"
#include "checkpoint/step.h"
#include "checkpoint/undo.h"
#include "core/fs.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Members are initialised in the order of declaration, so base has to stay first. The outside
// folder lies beside ws, so a link from ws into it leaves the workspace.
struct LinkStore {
  fs::path base = test::fresh_dir("cplinks");
  fs::path root = base / "checkpoints";
  fs::path ws = base / "ws";
  fs::path outside = base / "outside";
  LinkStore() {
    fs::create_directories(ws);
    fs::create_directories(outside);
  }
  // Builds a finished step by hand: a copy reading "kept" for each backed file, then the index
  // line. The copies come first because files is moved into the record afterwards.
  void record(uint64_t n, std::vector<FileState> files, const std::string& key = "s") {
    for (const auto& f : files)
      if (f.state == "backed") test::write_file(checkpoint_files_dir(root, key, n) / f.rel, "kept");
    // A failed ASSERT here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(append_checkpoint_index(root, key, Checkpoint{n, 1, "bash", "bash x", std::move(files), "wide", ""}));
  }
};

TEST(CheckpointIndexLines, AForeignEncodedLineIsSkippedAlone) {
  LinkStore s;
  const Checkpoint one{1, 1, "edit", "edit a", {{"a", "backed", ""}}, "exact", ""};
  const Checkpoint two{2, 1, "edit", "edit b", {{"b", "backed", ""}}, "exact", ""};
  // The byte 0xb0 cannot begin a UTF-8 character, so the middle line is not valid JSON text.
  test::write_file(s.root / "s" / "index.jsonl",
                   serialize_checkpoint(one) + "\n{\"n\":3,\"label\":\"\xb0\xa1\"}\n" + serialize_checkpoint(two) + "\n");
  const auto records = read_checkpoint_index(s.root, "s");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], two);
  // The skipped line names step 3, but it does not count as used: after records 1 and 2 the next
  // number is 3.
  EXPECT_EQ(next_checkpoint_number(s.root, "s"), 3u);
}

TEST(CheckpointUndoLinks, AFolderMadeALinkOutIsNotUndone) {
  LinkStore s;
  s.record(1, {{"src/a", "backed", "changed"}, {"src/b", "absent", "new"}});
  test::write_file(s.outside / "a", "outside a");
  test::write_file(s.outside / "b", "outside b");
  fs::create_symlink(s.outside, s.ws / "src");

  // Through the link, src/a is outside/a. An undo that followed it would write "kept" over that
  // file and delete outside/b.
  auto r = restore_checkpoint(s.root, "s", s.ws, 1);
  ASSERT_TRUE(r) << r.error();
  // Refused files do not fail the call; they are counted, and each gets a reason in the order of
  // the record.
  EXPECT_EQ(r->not_undone, 2u);
  EXPECT_EQ(r->restored, 0u);
  EXPECT_EQ(r->reasons, (std::vector<std::string>{"src/a 经符号链接指向工作目录外", "src/b 经符号链接指向工作目录外"}));
  EXPECT_EQ(test::read_file_or_empty(s.outside / "a"), "outside a");
  EXPECT_EQ(test::read_file_or_empty(s.outside / "b"), "outside b");
}

TEST(CheckpointUndoLinks, ATargetThatIsALinkIsReplacedOrRemovedItself) {
  LinkStore s;
  s.record(1, {{"backed.txt", "backed", "changed"}, {"absent.txt", "absent", "new"}});
  test::write_file(s.outside / "t1", "one");
  test::write_file(s.outside / "t2", "two");
  fs::create_symlink(s.outside / "t1", s.ws / "backed.txt");
  fs::create_symlink(s.outside / "t2", s.ws / "absent.txt");

  auto r = restore_checkpoint(s.root, "s", s.ws, 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->not_undone, 0u);
  EXPECT_FALSE(fs::is_symlink(s.ws / "backed.txt"));
  EXPECT_EQ(test::read_file_or_empty(s.ws / "backed.txt"), "kept");
  // symlink_status looks at the link itself, so a link left behind would be noticed even if its
  // target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.ws / "absent.txt")));
  EXPECT_EQ(test::read_file_or_empty(s.outside / "t1"), "one");
  EXPECT_EQ(test::read_file_or_empty(s.outside / "t2"), "two");
}

TEST(CheckpointDiffLinks, TheDiskSideBehindALinkOutIsNotRead) {
  LinkStore s;
  s.record(1, {{"d/f.txt", "backed", "changed"}});
  test::write_file(s.outside / "f.txt", "secret\n");
  fs::create_symlink(s.outside, s.ws / "d");
  // The kept copy exists, so only the workspace side is withheld.
  EXPECT_EQ(checkpoint_diff(s.root, s.ws, "s", 1, "d/f.txt")["status"], "no_after");
}

TEST(CheckpointEvalKey, UndoAndDiffAnswerNotFound) {
  LinkStore s;
  s.record(1, {{"a.txt", "backed", "changed"}}, "eval");
  // The step has both its record and its copy on disk, so these answers come from the key and not
  // from missing data.
  EXPECT_EQ(checkpoint_undo(s.root, "eval", s.ws, 1).error(), "找不到第 1 步的检查点");
  EXPECT_EQ(checkpoint_undo(s.root, "eval", s.ws, std::nullopt).error(), "这个会话还没有可撤销的改动");
  EXPECT_EQ(checkpoint_diff(s.root, s.ws, "eval", 1, "a.txt")["status"], "not_found");
  EXPECT_FALSE(fs::exists(s.ws / "a.txt"));
}

TEST(CheckpointKeyLock, AppendsDuringUndosAreNeverLost) {
  LinkStore s;
  constexpr int kSteps = 500;
  constexpr int kUndos = 50;
  std::atomic<int> appended{0};
  std::atomic<int> undone{0};
  // The writer keeps the order reserve, append, release, so a number stays reserved until its
  // record is in the index.
  std::thread writer([&] {
    for (int i = 0; i < kSteps; ++i) {
      const uint64_t n = reserve_checkpoint_number(s.root, "s");
      if (append_checkpoint_index(s.root, "s", Checkpoint{n, 1, "edit", "edit", {}, "exact", ""})) ++appended;
      release_checkpoint_number(s.root, "s", n);
    }
  });
  // An undo fails while there is nothing to take back, and the loop then waits for the writer. It
  // can end because there are fewer undos than steps.
  while (undone < kUndos) {
    if (checkpoint_undo(s.root, "s", s.ws, std::nullopt)) ++undone;
    else std::this_thread::yield();
  }
  writer.join();
  EXPECT_EQ(appended.load(), kSteps);
  // Each successful undo without a step number takes back one record: 500 appended less 50 undone
  // leaves 450. An append overwritten by an undo's rewrite of the index would make it fewer.
  EXPECT_EQ(read_checkpoint_index(s.root, "s").size(), static_cast<size_t>(kSteps - kUndos));
}

}  // namespace
}  // namespace velmo
