// Appending to a session's checkpoint index, the numbering of new steps and the keys that may name
// a checkpoint folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "checkpoint/index.h"
#include "core/fs.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Builds a record from n alone, so two calls with the same n compare equal. The tests rely on this
// when they compare a record read from disk with a fresh record(2).
Checkpoint record(uint64_t n) {
  Checkpoint c;
  c.n = n;
  c.t_ms = 1700000000000 + n;
  c.tool = "edit";
  // Quotes, a backslash, a tab and Chinese text are here on purpose: JSON has to escape the first
  // three, so the record survives a round trip as one line only if writing and reading agree on
  // the escapes.
  c.label = "edit 目录/\"引号\"\\反斜杠\t制表.txt";
  c.files = {{"目录/\"引号\"\\反斜杠\t制表.txt", "backed", ""}};
  c.kind = "exact";
  return c;
}

TEST(CheckpointStore, FirstAppendCreatesTheFolderAndOneLine) {
  // Only the path of "checkpoints" is built here; the append has to create it as well as the
  // session folder beneath it.
  const fs::path root = test::fresh_dir("cp") / "checkpoints";
  const Checkpoint c = record(1);
  ASSERT_TRUE(append_checkpoint_index(root, "s1", c));
  // The raw bytes are checked before the parsed form, which pins the format on disk: one
  // serialized record and one closing newline.
  auto text = read_file(root / "s1" / "index.jsonl");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, serialize_checkpoint(c) + "\n");
  auto back = read_checkpoint_index(root, "s1");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], c);

  // Later appends go to the end, nothing else is rewritten.
  ASSERT_TRUE(append_checkpoint_index(root, "s1", record(2)));
  back = read_checkpoint_index(root, "s1");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1], record(2));
}

TEST(CheckpointStore, ASessionFolderThatIsAFileFailsWithTheFolderText) {
  const fs::path root = test::fresh_dir("cp");
  // A regular file takes the path where the session folder belongs, so creating the folder must
  // fail.
  test::write_file(root / "s1", "not a folder");
  auto r = append_checkpoint_index(root, "s1", record(1));
  ASSERT_FALSE(r);
  // Just the prefix with the path is compared; the text after the colon is left open.
  EXPECT_TRUE(r.error().starts_with("创建目录失败（" + (root / "s1").string() + "）：")) << r.error();
  // Reading an index that cannot exist gives an empty list.
  EXPECT_TRUE(read_checkpoint_index(root, "s1").empty());
}

TEST(CheckpointStore, NextNumberCountsRecordsAndStaysAboveEveryReadableOne) {
  const fs::path root = test::fresh_dir("cp");
  EXPECT_EQ(next_checkpoint_number(root, "none"), 1u);

  // The expected number is the larger of the record count plus one and the highest readable n plus
  // one. In the damaged row records 1 and 3 are readable: the count gives 3, the highest n gives
  // 4, so 4 wins.
  struct Row {
    std::string index;
    uint64_t next;
  } rows[] = {
      {serialize_checkpoint(record(1)) + "\n" + serialize_checkpoint(record(2)) + "\n", 3},
      // After an undo of step 3 the index holds 1 and 2 again: the number comes back.
      {serialize_checkpoint(record(1)) + "\n" + serialize_checkpoint(record(2)) + "\n", 3},
      // A damaged line between readable ones: two readable records, but step 3 is taken.
      {serialize_checkpoint(record(1)) + "\n{\"n\":2,\"t_ms\n" + serialize_checkpoint(record(3)) + "\n", 4},
      {"", 1},
  };
  int i = 0;
  for (const auto& r : rows) {
    // Each row gets a key of its own (k0, k1, ...), so no row sees the index of the one before.
    const std::string key = fmt::format("k{}", i++);
    test::write_file(root / key / "index.jsonl", r.index);
    EXPECT_EQ(next_checkpoint_number(root, key), r.next) << r.index;
  }
}

// The numbering remembers what it counted and follows its own appends; whatever else happens to the
// index, the next number is the one a full reading gives.
TEST(CheckpointStore, NextNumberFollowsEveryChangeOfTheIndex) {
  const fs::path root = test::fresh_dir("cp");
  const fs::path index = root / "s" / "index.jsonl";
  // The reference answer, worked out from a full reading on each call. With records 1, 2 and 4 it
  // starts at 3 + 1 = 4, and record 4 raises it to 5.
  auto counted = [&] {
    const auto records = read_checkpoint_index(root, "s");
    uint64_t n = records.size() + 1;
    for (const auto& c : records) n = std::max(n, c.n + 1);
    return n;
  };
  // For single digits the result has the same length in bytes, since n and the last digit of t_ms
  // are all that differ. The "same size" row needs this: lines(1, 7) replaces lines(1, 2) without
  // changing the file's size.
  auto lines = [](uint64_t a, uint64_t b) {
    return serialize_checkpoint(record(a)) + "\n" + serialize_checkpoint(record(b)) + "\n";
  };
  // Writes past append_checkpoint_index, so the numbering gets no word of it. No newline is added,
  // which lets a row leave a torn line, and the stream closes on return, before the number is
  // asked for.
  auto append_by_hand = [&](const std::string& text) {
    std::ofstream out(index, std::ios::binary | std::ios::app);
    out << text;
  };
  // The rows are steps of one story on the same index, so their order matters: each starts from
  // what the previous one left. After the torn tail, for example, records 1, 7 and 8 are readable
  // and the cut-off 20 does not count, hence 9.
  struct Row {
    const char* what;
    // Returns void because ASSERT_TRUE needs that. A failed assertion leaves just the lambda, and
    // the row's two checks still run.
    std::function<void()> change;
    uint64_t next;
  } rows[] = {
      {"no index", [] {}, 1},
      {"our first append", [&] { ASSERT_TRUE(append_checkpoint_index(root, "s", record(1))); }, 2},
      {"our second append", [&] { ASSERT_TRUE(append_checkpoint_index(root, "s", record(2))); }, 3},
      {"another writer's line", [&] { append_by_hand(serialize_checkpoint(record(4)) + "\n"); }, 5},
      {"written by hand", [&] { test::write_file(index, lines(1, 2)); }, 3},
      {"rewritten in place, same size", [&] { test::write_file(index, lines(1, 7)); }, 8},
      {"our append", [&] { ASSERT_TRUE(append_checkpoint_index(root, "s", record(8))); }, 9},
      {"a torn tail", [&] { append_by_hand("{\"n\":20,\"t_ms"); }, 9},
      // The torn line is closed first: the new record reads on a line of its own.
      {"our append after it", [&] { ASSERT_TRUE(append_checkpoint_index(root, "s", record(9))); }, 10},
      {"replaced by fewer records",
       [&] { ASSERT_TRUE(write_atomic(index, serialize_checkpoint(record(1)) + "\n")); }, 2},
      {"our append", [&] { ASSERT_TRUE(append_checkpoint_index(root, "s", record(2))); }, 3},
      {"session purged", [&] { fs::remove_all(root / "s"); }, 1},
      {"a fresh first step", [&] { ASSERT_TRUE(append_checkpoint_index(root, "s", record(1))); }, 2},
      {"and the next", [&] { ASSERT_TRUE(append_checkpoint_index(root, "s", record(2))); }, 3},
  };
  for (const auto& r : rows) {
    r.change();
    EXPECT_EQ(next_checkpoint_number(root, "s"), r.next) << r.what;
    EXPECT_EQ(next_checkpoint_number(root, "s"), counted()) << r.what;
  }
}

// The base key may have up to 64 letters, digits, "_" or "-", and a "-sub" suffix with a number
// may go beyond that: 64 k's plus "-sub3" (69 characters) pass, 65 k's do not. "abc-sub" and
// "-sub1" pass as they consist of ordinary key characters.
TEST(CheckpointStore, OnlySessionKeysAndTheirSubAgentKeysNameAFolder) {
  struct Row {
    std::string key;
    bool valid;
  } rows[] = {
      {"abc", true},          {"a_b-C9", true},         {std::string(64, 'k'), true},
      {"abc-sub1", true},     {"abc-sub12", true},      {std::string(64, 'k').append("-sub3"), true},
      {"", false},            {"../x", false},          {"a/b", false},
      {"abc-sub", true},      {"-sub1", true},          {"a b-sub1", false},
      {"abc-sub1!", false},   {"abc-sub1 ", false},     {"abc-sub-1", true},
      {std::string(65, 'k'), false}, {"a.b-sub1", false}, {"abc-sub1/..", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_valid_checkpoint_key(r.key), r.valid) << r.key;
}

}  // namespace
}  // namespace velmo
