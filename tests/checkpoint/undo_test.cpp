// Undoing steps: files put back newest step first, absent files deleted, later records dropped from
// the index, and the reasons of files that could not be put back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checkpoint/index.h"
#include "checkpoint/step.h"
#include "checkpoint/undo.h"
#include "core/fs.h"
#include "core/temp_files.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

struct UndoStore {
  fs::path base = test::fresh_dir("undo");
  fs::path root = base / "checkpoints";
  fs::path ws = base / "ws";
  UndoStore() { fs::create_directories(ws); }

  // An edit or write of one file, recorded the way the turn records it, then the change itself.
  void edit(const std::string& rel, const std::string& now) {
    ASSERT_TRUE(record_exact_checkpoint(root, "s", ws, "edit", Json{{"path", rel}}));
    test::write_file(ws / rel, now);
  }
  // A hand-made record, with the copies of its "backed" files.
  void record(uint64_t n, std::vector<FileState> files, std::string note, const std::string& copy = "kept") {
    for (const auto& f : files)
      if (f.state == "backed" && f.rel.find("..") == std::string::npos)
        test::write_file(checkpoint_files_dir(root, "s", n) / f.rel, copy);
    Checkpoint c{n, 1, "bash", "bash x", std::move(files), "wide", std::move(note)};
    ASSERT_TRUE(append_checkpoint_index(root, "s", c));
  }
  std::string index() const { return test::read_file_or_empty(root / "s" / "index.jsonl"); }
};

TEST(CheckpointUndo, PutsBackNewestFirstAndDropsTheUndoneRecords) {
  UndoStore s;
  test::write_file(s.ws / "a.txt", "v0");
  s.edit("a.txt", "v1");      // step 1: a backed v0
  s.edit("a.txt", "v2");      // step 2: a backed v1
  s.edit("d/b.txt", "b1");    // step 3: b absent
  s.edit("d/b.txt", "b2");    // step 4: b backed b1
  ASSERT_EQ(read_checkpoint_index(s.root, "s").size(), 4u);

  // Step 4 writes b1 back, step 3 deletes b, step 2 writes v1 back: three operations.
  EXPECT_EQ(checkpoint_undo(s.root, "s", s.ws, 2), "已退回第 2 步之前（恢复了 3 处文件）");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "a.txt"), "v1");
  EXPECT_FALSE(fs::exists(s.ws / "d" / "b.txt"));
  auto left = read_checkpoint_index(s.root, "s");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(s.index(), serialize_checkpoint(left[0]) + "\n");

  // Without a number the last record is undone and its label shown; the index stays, empty.
  EXPECT_EQ(checkpoint_undo(s.root, "s", s.ws, std::nullopt), "已撤销到第 1 步之前（edit a.txt）");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "a.txt"), "v0");
  EXPECT_TRUE(fs::exists(s.root / "s" / "index.jsonl"));
  EXPECT_EQ(s.index(), "");
  EXPECT_EQ(checkpoint_undo(s.root, "s", s.ws, std::nullopt), std::unexpected(std::string("这个会话还没有可撤销的改动")));

  // The folders of steps 1, 2 and 4 still hold their copies: the next step passes over those
  // numbers and takes 3, whose folder (of a file that did not exist) is empty.
  s.edit("c.txt", "c1");
  EXPECT_EQ(read_checkpoint_index(s.root, "s").back().n, 3u);
}

TEST(CheckpointUndo, FilesThatCannotBePutBackAreCountedWithTheirEarliestReason) {
  UndoStore s;
  s.record(1, {{"e", "unknown", "changed"}, {"a", "unknown", "changed"}}, "A");
  s.record(2, {{"b", "unknown", "gone"}, {"a", "backed", "changed"}, {"../out", "backed", "changed"}}, "");
  s.record(3, {{"c", "unknown", "changed"}}, "C");
  s.record(4, {{"d", "unknown", "changed"}}, "D");
  // By rel: "../out" and "b" have no note, "a" and "e" have A (step 1 judges them), c C, d D.
  auto r = restore_checkpoint(s.root, "s", s.ws, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->reasons, (std::vector<std::string>{"这一步没能留下备份", "A", "这一步没能留下备份", "C", "D", "A"}));
  EXPECT_EQ(r->not_undone, 6u);
  EXPECT_EQ(r->restored, 1u);  // the copy of "a" from step 2; "../out" leaves the workspace
  EXPECT_EQ(test::read_file_or_empty(s.ws / "a"), "kept");
  EXPECT_FALSE(fs::exists(s.base / "out"));
  EXPECT_EQ(s.index(), "");

  UndoStore t;
  t.record(1, {{"x", "unknown", "changed"}}, "太大了");
  t.record(2, {{"x", "backed", "changed"}}, "");
  EXPECT_EQ(checkpoint_undo(t.root, "s", t.ws, 1),
            "已退回第 1 步之前（恢复了 1 处文件）。⚠️ 其中 1 个文件**没有撤销** —— 太大了，需要你自己确认那几个文件。");
  EXPECT_EQ(test::read_file_or_empty(t.ws / "x"), "kept");
  // The other way round: the earliest undone step kept the file, so a later step that could not
  // gives no warning.
  UndoStore v;
  v.record(1, {{"x", "backed", "changed"}}, "", "first");
  v.record(2, {{"x", "unknown", "changed"}}, "太大了");
  test::write_file(v.ws / "x", "now");
  EXPECT_EQ(checkpoint_undo(v.root, "s", v.ws, 1), "已退回第 1 步之前（恢复了 1 处文件）");
  EXPECT_EQ(test::read_file_or_empty(v.ws / "x"), "first");
  UndoStore u;
  u.record(1, {{"y", "unknown", "changed"}}, "");
  EXPECT_EQ(checkpoint_undo(u.root, "s", u.ws, std::nullopt),
            "已撤销到第 1 步之前（bash x）。⚠️ 其中 1 个文件**没有撤销** —— 这一步没能留下备份，需要你自己确认那几个文件。");
}

TEST(CheckpointUndo, RangeStartsAtTheNumberAndTheLastLineDecidesWithoutOne) {
  UndoStore s;
  s.record(2, {{"p", "absent", "new"}}, "");
  s.record(5, {{"q", "absent", "new"}}, "");
  s.record(1, {{"r", "absent", "new"}}, "");
  for (const char* f : {"p", "q", "r"}) test::write_file(s.ws / f, "x");
  // 3 is not a step, yet step 5 is at or above it.
  EXPECT_EQ(checkpoint_undo(s.root, "s", s.ws, 3), "已退回第 3 步之前（恢复了 1 处文件）");
  EXPECT_FALSE(fs::exists(s.ws / "q"));
  // The last line is step 1: every record at or above 1 goes.
  EXPECT_EQ(checkpoint_undo(s.root, "s", s.ws, std::nullopt), "已撤销到第 1 步之前（bash x）");
  EXPECT_FALSE(fs::exists(s.ws / "p"));
  EXPECT_FALSE(fs::exists(s.ws / "r"));
  EXPECT_EQ(s.index(), "");
}

TEST(CheckpointUndo, FailuresChangeNeitherTheIndexNorNeedAnIndex) {
  UndoStore s;
  s.record(1, {{"a", "backed", "changed"}}, "");
  const std::string before = s.index();
  EXPECT_EQ(checkpoint_undo(s.root, "s", s.ws, 9), std::unexpected(std::string("找不到第 9 步的检查点")));
  EXPECT_EQ(s.index(), before);
  // A key that could leave the checkpoint root is never joined to it.
  test::write_file(s.base / "index.jsonl", before);
  for (const char* key : {"../", "..", "", "a/b"}) {
    EXPECT_EQ(checkpoint_undo(s.root, key, s.ws, 1), std::unexpected(std::string("找不到第 1 步的检查点"))) << key;
    EXPECT_EQ(checkpoint_undo(s.root, key, s.ws, std::nullopt),
              std::unexpected(std::string("这个会话还没有可撤销的改动")))
        << key;
  }
  EXPECT_EQ(test::read_file_or_empty(s.base / "index.jsonl"), before);
}

// A file that cannot be put back (its copy is gone, a folder took its place) does not stop the
// others: each is named with why, and what counts for a file is its oldest undone step's copy.
TEST(CheckpointUndo, GoesOnPastFilesItCannotPutBackAndNamesThem) {
  UndoStore s;
  s.record(1, {{"w", "backed", "changed"}}, "", "w1");
  s.record(2, {{"a", "backed", "changed"}, {"d", "backed", "changed"}, {"gone", "backed", "changed"},
               {"w", "backed", "changed"}, {"z", "backed", "changed"}},
           "");
  fs::remove(checkpoint_files_dir(s.root, "s", 2) / "gone");
  fs::remove(checkpoint_files_dir(s.root, "s", 2) / "w");  // step 1 still has w's copy
  test::write_file(s.ws / "d" / "inner", "a folder now");
  for (const char* f : {"a", "gone", "w", "z"}) test::write_file(s.ws / f, "now");

  auto r = restore_checkpoint(s.root, "s", s.ws, 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->restored, 3u);  // a, z, and w from step 1
  EXPECT_EQ(r->not_undone, 2u);
  const std::string copy = (checkpoint_files_dir(s.root, "s", 2) / "gone").string();
  ASSERT_EQ(r->reasons.size(), 2u);
  EXPECT_EQ(r->reasons[0], "d：" + os_error_text(EISDIR));
  EXPECT_EQ(r->reasons[1], "备份读不出来（" + copy + "）：" + os_error_text(ENOENT));
  for (const char* f : {"a", "z"}) EXPECT_EQ(test::read_file_or_empty(s.ws / f), "kept") << f;
  EXPECT_EQ(test::read_file_or_empty(s.ws / "w"), "w1");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "gone"), "now");

  // The two keep their step (only their entries), so the number stays taken and the same undo can
  // be asked again: once the folder at d is gone, d is put back.
  auto kept = read_checkpoint_index(s.root, "s");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].n, 2u);
  EXPECT_EQ(kept[0].files, (std::vector<FileState>{{"d", "backed", "changed"}, {"gone", "backed", "changed"}}));
  fs::remove_all(s.ws / "d");
  EXPECT_EQ(checkpoint_undo(s.root, "s", s.ws, 1),
            "已退回第 1 步之前（恢复了 1 处文件）。⚠️ 其中 1 个文件**没有撤销** —— " + r->reasons[1] +
                "，需要你自己确认那几个文件。这几个文件的检查点还留着，处理好之后再撤销一次就能放回去。");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "d"), "kept");
  kept = read_checkpoint_index(s.root, "s");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].files, (std::vector<FileState>{{"gone", "backed", "changed"}}));
  s.edit("e.txt", "e1");
  EXPECT_EQ(read_checkpoint_index(s.root, "s").back().n, 3u);
}

// A file two undone steps recorded and that could not be put back is kept with the oldest step:
// undone again, it gets that step's copy, the text before both.
TEST(CheckpointUndo, ARepeatedUndoBringsBackTheOldestCopy) {
  UndoStore s;
  test::write_file(s.ws / "a.txt", "a0");
  s.edit("a.txt", "a1");
  s.edit("a.txt", "a2");
  fs::remove(s.ws / "a.txt");
  test::write_file(s.ws / "a.txt" / "inner", "a folder now");
  auto r = restore_checkpoint(s.root, "s", s.ws, 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->not_undone, 1u);
  ASSERT_EQ(read_checkpoint_index(s.root, "s").size(), 1u);
  EXPECT_EQ(read_checkpoint_index(s.root, "s")[0].n, 1u);
  fs::remove_all(s.ws / "a.txt");
  EXPECT_EQ(checkpoint_undo(s.root, "s", s.ws, 1), "已退回第 1 步之前（恢复了 1 处文件）");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "a.txt"), "a0");
}

// The longest name the system allows (255 bytes: 85 Chinese characters) is kept and put back, beside
// the other files of its step.
TEST(CheckpointUndo, TheLongestFileNameIsKeptAndPutBack) {
  UndoStore s;
  std::string name;
  for (int i = 0; i < 85; ++i) name += "长";
  test::write_file(s.ws / name, "v0");
  test::write_file(s.ws / "short.txt", "s0");
  s.edit(name, "v1");
  s.edit("short.txt", "s1");
  EXPECT_EQ(checkpoint_undo(s.root, "s", s.ws, 1), "已退回第 1 步之前（恢复了 2 处文件）");
  EXPECT_EQ(test::read_file_or_empty(s.ws / name), "v0");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "short.txt"), "s0");
}

// Putting back a step of many files in one folder lists that folder once, not once per file.
TEST(CheckpointUndo, AStepOfManyFilesInOneFolderListsItOnce) {
  UndoStore s;
  std::vector<FileState> files;
  for (int i = 0; i < 200; ++i) {
    const std::string rel = fmt::format("big/f{:03}", i);
    test::write_file(s.ws / rel, "now");
    files.push_back({rel, "backed", "changed"});
  }
  s.record(1, files, "");
  const uint64_t before = temp_sweep_listings();
  auto r = restore_checkpoint(s.root, "s", s.ws, 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->restored, 200u);
  EXPECT_LE(temp_sweep_listings() - before, 2u);  // the workspace's folder and the index's
}

TEST(CheckpointUndo, MessageKeepsThreeDistinctReasons) {
  struct Case {
    std::vector<std::string> reasons;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{{}, "这一步没能留下备份"},
                                         {{"A"}, "A"},
                                         {{"A", "A"}, "A"},
                                         {{"A", "B", "A", "C", "D"}, "A；B；C"}})
    EXPECT_EQ(undo_message(c.reasons), c.want);
}

}  // namespace
}  // namespace velmo
