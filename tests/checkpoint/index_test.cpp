/*
 * Pins the text form of a checkpoint record and what comes back when it is read. Records built by
 * sample() go through serialize_checkpoint into index.jsonl files, which write_index places under
 * a root and key, and return through read_checkpoint_index or checkpoint_list_json. The line
 * parser is also driven directly with a table of good and damaged lines. Each test that touches
 * the disk asks for its own folder, so the tests share only the two helpers and can run in any
 * order.
 */
#include "checkpoint/index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// The paths hold a quote, a backslash and a tab, the label holds non-ASCII text and the time needs
// more than 32 bits, so a slip in escaping or number width shows up.
Checkpoint sample() {
  Checkpoint c;
  c.n = 3;
  c.t_ms = 1734567890123;
  c.tool = "bash";
  c.label = "bash npm test（改了 2 个文件）";
  c.files = {{"src/a \"q\".ts", "backed", "changed"}, {"新\\b\tc.txt", "absent", "new"}};
  c.kind = "wide";
  c.note = "";
  return c;
}

void write_index(const fs::path& root, const std::string& key, const std::string& text) {
  test::write_file(root / key / "index.jsonl", text);
}

TEST(CheckpointIndex, LineFormHasDeclaredKeyOrderEveryKeyAndEscapes) {
  EXPECT_EQ(serialize_checkpoint(sample()),
            R"({"n":3,"t_ms":1734567890123,"tool":"bash","label":"bash npm test（改了 2 个文件）","files":[)"
            R"({"rel":"src/a \"q\".ts","state":"backed","after":"changed"},)"
            R"({"rel":"新\\b\tc.txt","state":"absent","after":"new"}],"kind":"wide","note":""})");
  Checkpoint empty;
  EXPECT_EQ(serialize_checkpoint(empty), R"({"n":0,"t_ms":0,"tool":"","label":"","files":[],"kind":"","note":""})");
}

TEST(CheckpointIndex, ReadsBackWhatTheLineFormHolds) {
  fs::path root = test::fresh_dir("cp");
  Checkpoint a = sample();
  Checkpoint b = sample();
  b.n = 4;
  b.kind = "exact";
  b.files = {{"x.txt", "backed", ""}};
  b.note = "有 1 个文件超过 128 MB，没有备份";
  write_index(root, "k", serialize_checkpoint(a) + "\n" + serialize_checkpoint(b) + "\n");
  auto got = read_checkpoint_index(root, "k");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
}

TEST(CheckpointIndex, EachDamagedLineIsSkippedAlone) {
  // The rows fix the reader's tolerance: kind, note and a file's after may be missing but not null
  // or of another type, and unknown keys are ignored. The number n must be an unsigned integer
  // that fits 64 bits, so 18446744073709551615 passes and one more fails.
  struct Row {
    const char* line;
    bool readable;
  } rows[] = {
      {R"({"n":1,"t_ms":5,"tool":"bash","label":"x","files":[]})", true},  // no kind, no note
      {R"({"n":1,"t_ms":5,"tool":"bash","label":"x","files":[],"kind":null})", false},
      {R"({"n":1,"t_ms":5,"tool":"bash","label":"x","files":[],"note":7})", false},
      {R"({"n":1,"t_ms":5,"tool":"bash","label":"x","files":[{"rel":"a","state":"backed"}]})", true},
      {R"({"n":1,"t_ms":5,"tool":"bash","label":"x","files":[{"rel":"a","after":"new"}]})", false},
      {R"({"n":1,"t_ms":5,"tool":"bash","label":"x","files":[{"rel":"a","state":"absent","after":null}]})", false},
      {R"({"n":1,"t_ms":5,"tool":"bash","label":"x","files":["a"]})", false},
      {R"({"n":1,"t_ms":5,"tool":"bash","label":"x"})", false},
      {R"({"n":-1,"t_ms":5,"tool":"bash","label":"x","files":[]})", false},
      {R"({"n":1.5,"t_ms":5,"tool":"bash","label":"x","files":[]})", false},
      {R"({"n":1,"t_ms":5.0,"tool":"bash","label":"x","files":[]})", false},
      {R"({"n":"1","t_ms":5,"tool":"bash","label":"x","files":[]})", false},
      {R"({"n":18446744073709551615,"t_ms":5,"tool":"bash","label":"x","files":[]})", true},
      {R"({"n":18446744073709551616,"t_ms":5,"tool":"bash","label":"x","files":[]})", false},
      {R"({"n":1,"t_ms":5,"tool":null,"label":"x","files":[]})", false},
      {R"({"n":1,"n":2,"t_ms":5,"tool":"bash","label":"x","files":[]})", false},  // a repeated key
      {R"({"n":1,"t_ms":5,"tool":"bash","label":"x","files":[],"extra":{"y":1}})", true},
      {R"({"n":1,"t_ms":5,"tool":"bash","label":"x","files":[]} {})", false},
      {R"({"n":1,"t_ms":5,"tool":"bash","label":"x","files":[)", false},
      {"\u3000 {\"n\":1,\"t_ms\":5,\"tool\":\"bash\",\"label\":\"x\",\"files\":[]} \t", true},
      {"[]", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_checkpoint_line(r.line).has_value(), r.readable) << r.line;

  // The checks below pick rows 0 and 3 by position, so a new row belongs after them.
  auto kindless = parse_checkpoint_line(rows[0].line);
  ASSERT_TRUE(kindless);
  EXPECT_EQ(kindless->kind, "");
  EXPECT_EQ(kindless->note, "");
  auto afterless = parse_checkpoint_line(rows[3].line);
  ASSERT_TRUE(afterless);
  EXPECT_EQ(afterless->files.at(0).after, "");
}

TEST(CheckpointIndex, FileOrderKeptAroundACutLineWithCrlfAndSpaces) {
  fs::path root = test::fresh_dir("cp");
  Checkpoint c1 = sample(), c3 = sample();
  c1.n = 5;  // numbers are not sorted or merged
  c3.n = 2;
  std::string cut = serialize_checkpoint(sample());
  // Half of the line has lost its closing braces, so it cannot parse, while the lines around it
  // must still be read.
  cut.resize(cut.size() / 2);
  // The last record has no line ending and must be read all the same.
  write_index(root, "k", "  " + serialize_checkpoint(c1) + "  \r\n" + cut + "\r\n" + serialize_checkpoint(c3));
  auto got = read_checkpoint_index(root, "k");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].n, 5u);
  EXPECT_EQ(got[1].n, 2u);
}

TEST(CheckpointIndex, MissingOrUnreadableIndexReadsAsNoSteps) {
  fs::path root = test::fresh_dir("cp");
  EXPECT_TRUE(read_checkpoint_index(root, "none").empty());
  test::write_file(root / "filekey", "a file where the session folder should be");
  // Here the index path runs through a regular file, so opening it fails in another way than for a
  // missing folder; the answer is the same empty list.
  EXPECT_TRUE(read_checkpoint_index(root, "filekey").empty());
}

TEST(CheckpointIndex, FilesDirOfAStep) {
  fs::path root = "/data/checkpoints";
  EXPECT_EQ(checkpoint_files_dir(root, "abc", 7), root / "abc" / "files" / "7");
  EXPECT_EQ(checkpoint_files_dir(root, "abc", 10), root / "abc" / "files" / "10");
}

TEST(CheckpointList, AnswersRecordsInFileOrderAndNothingForBadKeys) {
  fs::path root = test::fresh_dir("cp");
  Checkpoint a = sample(), b = sample();
  b.n = 4;
  write_index(root, "k-1", serialize_checkpoint(a) + "\nnot json\n" + serialize_checkpoint(b) + "\n");
  OrderedJson list = checkpoint_list_json(root, "k-1");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  // Comparing the dumps checks the key order too, which comparing parsed values would not.
  EXPECT_EQ(list[0].dump(), serialize_checkpoint(a));
  EXPECT_EQ(list[1].dump(), serialize_checkpoint(b));
  EXPECT_EQ(checkpoint_list_json(root, "no-steps").dump(), "[]");

  // A key that is not 1-64 of [A-Za-z0-9_-] never becomes a path, even where a matching index exists.
  write_index(root / "sub", "k", serialize_checkpoint(a) + "\n");
  // Joined to the root, "sub/k" would reach the index just written; the last key is one letter
  // over the limit.
  for (std::string key : {std::string("sub/k"), std::string("../cp"), std::string(""), std::string("k.1"),
                          std::string(65, 'k')}) {
    EXPECT_EQ(checkpoint_list_json(root, key).dump(), "[]") << key;
  }
}

}  // namespace
}  // namespace velmo
