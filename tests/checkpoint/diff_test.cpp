// The change of one file in one step: the file key, the before and after sides and their statuses,
// and the line list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checkpoint/diff.h"
#include "checkpoint/index.h"
#include "core/json.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Steps are written straight into the index, without running a backup, so a test picks each step's
// number, its state and whether a copy exists. The fields initialise in declaration order, so
// `base` must stay first: `root` and `ws` are built from it.
struct DiffStore {
  fs::path base = test::fresh_dir("diff");
  fs::path root = base / "checkpoints";
  fs::path ws = base / "ws";
  DiffStore() { fs::create_directories(ws); }

  // Logs step `n` as touching the single file `rel`. With `copy` null, the index line exists but
  // no copy does, which is how a "backed" step with nothing to read is made. The copy is the
  // file's content before the step.
  void record(uint64_t n, const std::string& rel, const std::string& state, const std::string& note = "",
              const std::string* copy = nullptr) {
    if (copy) test::write_file(checkpoint_files_dir(root, "s", n) / rel, *copy);
    ASSERT_TRUE(append_checkpoint_index(root, "s", Checkpoint{n, 1, "bash", "x", {{rel, state, ""}}, "wide", note}));
  }
  OrderedJson diff(uint64_t n, const std::string& rel) { return checkpoint_diff(root, ws, "s", n, rel); }
};

// The message expected when no later step recorded the file, so the after side had to be read from
// the workspace.
std::string on_disk(std::string_view key) {
  return "右边是**现在磁盘上**的 " + std::string(key) +
         " —— 这一步之后 Velmo 没再改过它，所以这一侧反映的是当前实际内容（你自己手动改的也会算进来）。";
}

TEST(CheckpointDiff, StatusesAndMessages) {
  DiffStore s;
  // `big` is one byte over the 1 MiB limit and `exact` sits right on it. `nul` gives its length
  // because a plain C string would end at the NUL.
  const std::string one = "a\n", two = "b\n", big(1048577, 'x'), exact(1048576, 'y'), nul("a\0b", 3);
  s.record(1, "src/a.txt", "backed", "", &one);
  s.record(2, "u.txt", "unknown", "太大了");
  s.record(3, "nocopy.txt", "backed");
  s.record(4, "gone.txt", "backed", "", &one);
  // Makes step 5 the next to touch this file, so step 1 compares "a\n" with this copy. The
  // workspace holds no src/a.txt at all.
  s.record(5, "src/a.txt", "backed", "", &two);
  s.record(6, "later.txt", "backed", "", &one);
  s.record(7, "later.txt", "unknown");
  s.record(8, "big.txt", "backed", "", &big);
  s.record(9, "bin.txt", "backed", "", &one);
  s.record(10, "full.txt", "backed", "", &exact);
  // No later step touches these three files, so their after sides come from here.
  test::write_file(s.ws / "big.txt", "small");
  test::write_file(s.ws / "bin.txt", nul);
  test::write_file(s.ws / "full.txt", exact);

  struct Case {
    uint64_t n;
    std::string rel, status, message, key;
  };
  // Backslashes, an absolute path inside the workspace and dot segments all reduce to the key
  // src/a.txt, while a difference in case makes another file. For big.txt, 1048577 and 5 bytes are
  // shown as 1024 KB and 0 KB.
  const std::vector<Case> cases = {
      {42, "src/a.txt", "not_found", "找不到第 42 步的检查点", "src/a.txt"},
      {1, "src/A.txt", "not_found", "第 1 步没有动过 src/A.txt", "src/A.txt"},
      {1, "src\\a.txt", "ok", "", "src/a.txt"},
      {1, (s.ws / "src" / "a.txt").string(), "ok", "", "src/a.txt"},
      {1, "./src/../src/a.txt", "ok", "", "src/a.txt"},
      {2, "u.txt", "before_unknown", "第 2 步没能留下 u.txt 的旧内容 —— 太大了。", "u.txt"},
      {3, "nocopy.txt", "not_found", "nocopy.txt 在第 3 步的备份读不出来", "nocopy.txt"},
      {4, "gone.txt", "no_after", "这是最后一次改动 gone.txt，而且它现在已经不在了（被删掉或被移走），没有内容可比",
       "gone.txt"},
      {6, "later.txt", "no_after", "到第 7 步时 later.txt 已经不存在了，没有内容可比", "later.txt"},
      {8, "big.txt", "too_large", "big.txt 太大（改前 1024 KB、改后 0 KB，上限 1024 KB），不做逐行对比", "big.txt"},
      {9, "bin.txt", "binary", "bin.txt 是二进制文件（含 NUL 字节或不是 UTF-8），不做逐行对比", "bin.txt"},
      {10, "full.txt", "ok", on_disk("full.txt"), "full.txt"},
  };
  for (const auto& c : cases) {
    const OrderedJson d = s.diff(c.n, c.rel);
    EXPECT_EQ(d["status"], c.status) << c.rel;
    EXPECT_EQ(d["message"], c.message) << c.rel;
    EXPECT_EQ(d["rel"], c.key) << c.rel;
    // An answer other than "ok" has no lines and zero counts, even when the sizes were known, as
    // for big.txt. Comparing the dumps also pins the order of the fields.
    if (c.status != "ok") {
      EXPECT_EQ(d.dump(), OrderedJson({{"status", c.status}, {"message", c.message}, {"rel", c.key},
                                       {"lines", OrderedJson::array()}, {"added", 0}, {"removed", 0},
                                       {"old_bytes", 0}, {"new_bytes", 0}})
                              .dump())
          << c.rel;
    }
  }
  // The after side of step 1 is step 5's copy.
  EXPECT_EQ(s.diff(1, "src/a.txt").dump(),
            R"({"status":"ok","message":"","rel":"src/a.txt","lines":[{"tag":"-","text":"a","old_no":1,"new_no":0},)"
            R"({"tag":"+","text":"b","old_no":0,"new_no":1}],"added":1,"removed":1,"old_bytes":2,"new_bytes":2})");
  // The limit is inclusive: 1048576 bytes on both sides are still compared.
  EXPECT_EQ(s.diff(10, "full.txt")["old_bytes"], 1048576u);
  // Steps removed by an undo are not found, and a bad session key builds no path.
  EXPECT_EQ(checkpoint_diff(s.root, s.ws, "..", 1, "src/a.txt")["message"], "找不到第 1 步的检查点");
}

TEST(CheckpointDiff, NewFileIsAllAddedAgainstTheDisk) {
  DiffStore s;
  // "absent" means the file did not exist before the step, so the before side is empty and both
  // lines count as added. The last line counts without a newline: "x\ny" is two lines and three
  // bytes.
  s.record(3, "n.txt", "absent");
  test::write_file(s.ws / "n.txt", "x\ny");
  const OrderedJson d = s.diff(3, "n.txt");
  EXPECT_EQ(d["status"], "ok");
  EXPECT_EQ(d["message"], "第 3 步**新建**了 n.txt（左边空着 = 改之前它不存在）。" + on_disk("n.txt"));
  EXPECT_EQ(d["lines"].dump(), R"([{"tag":"+","text":"x","old_no":0,"new_no":1},{"tag":"+","text":"y","old_no":0,"new_no":2}])");
  EXPECT_EQ(d["added"], 2u);
  EXPECT_EQ(d["old_bytes"], 0u);
  EXPECT_EQ(d["new_bytes"], 3u);
}

TEST(CheckpointDiff, LinesCompareWithTheirEndings) {
  struct Case {
    std::string before, after, lines;
    uint64_t added, removed;
  };
  // Endings take part in the comparison but are not shown, so "abc" against "abc\n" gives a
  // removed and an added line with the same text. A lone \r also ends a line. In a replaced block
  // the removals come before the additions, and the side a line is missing from gets number 0.
  const std::vector<Case> cases = {
      {"abc", "abc\n", R"([{"tag":"-","text":"abc","old_no":1,"new_no":0},{"tag":"+","text":"abc","old_no":0,"new_no":1}])",
       1, 1},
      {"a\r\nb\r\n", "a\r\nc\r\n",
       R"([{"tag":" ","text":"a","old_no":1,"new_no":1},{"tag":"-","text":"b","old_no":2,"new_no":0},)"
       R"({"tag":"+","text":"c","old_no":0,"new_no":2}])",
       1, 1},
      {"a\rb\n", "a\rb\n", R"([{"tag":" ","text":"a","old_no":1,"new_no":1},{"tag":" ","text":"b","old_no":2,"new_no":2}])",
       0, 0},
      {"1\n2\n3\n4\n", "1\nx\ny\n4\n",
       R"([{"tag":" ","text":"1","old_no":1,"new_no":1},{"tag":"-","text":"2","old_no":2,"new_no":0},)"
       R"({"tag":"-","text":"3","old_no":3,"new_no":0},{"tag":"+","text":"x","old_no":0,"new_no":2},)"
       R"({"tag":"+","text":"y","old_no":0,"new_no":3},{"tag":" ","text":"4","old_no":4,"new_no":4}])",
       2, 2},
  };
  for (const auto& c : cases) {
    // A new store for each case lets steps 1 and 2 be used again. Step 2's copy is the after side,
    // so nothing has to be in the workspace.
    DiffStore s;
    s.record(1, "f", "backed", "", &c.before);
    s.record(2, "f", "backed", "", &c.after);
    const OrderedJson d = s.diff(1, "f");
    EXPECT_EQ(d["lines"].dump(), c.lines) << c.before;
    EXPECT_EQ(d["added"], c.added);
    EXPECT_EQ(d["removed"], c.removed);
  }
}

// The answer's text is exactly the compact form of the answer: escapes in the lines, the message and
// the key written as the JSON writer writes them.
TEST(CheckpointDiff, TextIsTheCompactFormOfTheAnswer) {
  DiffStore s;
  const std::string rel = "q\"x 中.txt";
  // A hex escape takes every hex digit after it, so \x01e is the single control byte 0x1E, not
  // 0x01 and an "e".
  const std::string before = "a\"b\\c\td\x01e\x7f中\u2028\nsame\n";
  const std::string after = "same\n\x1f\b\f\r\n";
  s.record(1, rel, "backed", "", &before);
  s.record(2, rel, "backed", "", &after);
  s.record(3, "gone.txt", "backed", "", &after);
  // One answer with lines, one for a file that is gone, and one for a step that does not exist, so
  // messages are checked as well as lines.
  for (const auto& [n, key] : std::vector<std::pair<uint64_t, std::string>>{{1, rel}, {3, "gone.txt"}, {9, "x"}}) {
    const std::string text = checkpoint_diff_text(s.root, s.ws, "s", n, key);
    EXPECT_EQ(text, dump_compact(s.diff(n, key))) << key;
  }
  // One removed, one kept and one added line: U+2028 and the form feed stay inside their lines and
  // do not split them.
  EXPECT_EQ(s.diff(1, rel)["lines"].size(), 3u);
}

TEST(CheckpointDiff, Helpers) {
  EXPECT_EQ(key_to_relative_path("a/./b"), fs::path("a/b"));
  // An absolute key, one with a ".." part, or one that names nothing gives no path.
  for (const char* bad : {"/etc/x", "a/../b", "..", ".", ""}) EXPECT_FALSE(key_to_relative_path(bad)) << bad;
  EXPECT_TRUE(as_diff_text("文字\n"));
  EXPECT_FALSE(as_diff_text(std::string_view("a\0", 2)));
  EXPECT_FALSE(as_diff_text("\xff"));
  DiffStore s;
  s.record(1, "f", "backed");
  // Appended out of number order on purpose: the step after 1 for "f" must be 2, though 3 comes
  // earlier in the index, and 3 touches another file.
  s.record(3, "g", "absent");
  s.record(2, "f", "absent");
  EXPECT_EQ(next_step_touching(s.root, "s", 1, "f"), (std::pair<uint64_t, std::string>{2, "absent"}));
  // Only steps after the given one count, so step 2 does not find itself.
  EXPECT_FALSE(next_step_touching(s.root, "s", 2, "f"));
  // This key would climb out of the step's own folder of copies, so nothing is read.
  EXPECT_FALSE(read_step_copy(s.root, "s", 1, "../f"));
}

}  // namespace
}  // namespace velmo
