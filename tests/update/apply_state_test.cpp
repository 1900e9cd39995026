/*
 * Checks how the record of a pending update is written as JSON, read back and found on disk, and
 * how the size of a directory tree is counted. The record tests go from the file format, through
 * the rules for its members, to loading from the place that LOCALAPPDATA decides. Loading has
 * three outcomes to tell apart: an error, success with nothing pending, and success with a record.
 * The loading test changes LOCALAPPDATA for the whole process and leaves it set.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/test_env.h"
#include "update/apply_state.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::read_file_or_empty;
using test::write_file;

// The values are positional, so they depend on the member order of ApplyState. Since they are all
// strings, swapping two members would still compile and show up only as values under the wrong
// keys.
const ApplyState kFull{"/opt/velmo", "velmo", "/d/Velmo_1.53.0_x64-setup.tar.gz", "1.53.0", "1.52.0",
                       "/b/1.53.0__17", "/s", "/s/healthy-17.json", "/s/boot-17.json"};

TEST(ApplyStateFile, IsWrittenPrettyInMemberOrderAndReadsBack) {
  const fs::path path = test::fresh_dir("state") / "new" / "active.json";  // folder made on the way
  ASSERT_TRUE(write_apply_state(path, kFull));
  // Compared byte for byte: two-space indent and no newline after the closing brace.
  EXPECT_EQ(read_file_or_empty(path),
            "{\n"
            "  \"install_dir\": \"/opt/velmo\",\n"
            "  \"executable\": \"velmo\",\n"
            "  \"installer\": \"/d/Velmo_1.53.0_x64-setup.tar.gz\",\n"
            "  \"version\": \"1.53.0\",\n"
            "  \"current_version\": \"1.52.0\",\n"
            "  \"backup_dir\": \"/b/1.53.0__17\",\n"
            "  \"state_dir\": \"/s\",\n"
            "  \"health_file\": \"/s/healthy-17.json\",\n"
            "  \"progress_file\": \"/s/boot-17.json\"\n"
            "}");
  auto back = parse_apply_state(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(apply_state_json(*back), apply_state_json(kFull));
}

TEST(ApplyStateFile, ReadingRules) {
  // The seven required members without braces, so a case can append members or leave the object
  // open. An empty installer passes, because a required member has to be present, not filled.
  const std::string required =
      R"("install_dir":"i","executable":"e","installer":"","version":"v","backup_dir":"b","state_dir":"s","health_file":"h")";
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"optional members absent", "{" + required + "}", nullptr},
      {"extra members ignored", "{" + required + R"(,"other":[1,{"x":2}],"more":null})", nullptr},
      {"missing required member", R"({"executable":"e","installer":"","version":"v","backup_dir":"b","state_dir":"s","health_file":"h"})",
       "missing field `install_dir`"},
      {"member not a string", "{" + required + R"(,"progress_file":3})", "invalid type for `progress_file`"},
      {"member given twice", "{" + required + R"(,"version":"w"})", "duplicate field `version`"},
      {"malformed JSON", "{" + required, "EOF while parsing"},
      {"not an object", "[]", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = parse_apply_state_text(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->current_version, "") << c.name;
      EXPECT_EQ(r->progress_file, "") << c.name;
      EXPECT_EQ(r->install_dir, "i") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // A substring is enough, so the parser may add details such as a position around the
      // expected words.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

TEST(ApplyStateFile, LoadingThePendingRecord) {
  const fs::path local = test::fresh_dir("local");
  ::setenv("LOCALAPPDATA", local.c_str(), 1);
  const fs::path active = local / "VelmoCode" / "update-state" / "active.json";
  EXPECT_EQ(active_state_path(), active);

  auto none = load_apply_state();
  // The outer result says whether loading worked, the inner optional whether an update is pending.
  // A missing file is therefore a success with an empty optional.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  write_file(active, R"({"version":"1.53.0"})");
  auto bad = load_apply_state();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("读取更新状态失败：missing field `install_dir`")) << bad.error();
  EXPECT_EQ(read_file_or_empty(active), R"({"version":"1.53.0"})");  // never altered by reading

  ASSERT_TRUE(write_apply_state(active, kFull));
  auto good = load_apply_state();
  ASSERT_TRUE(good && *good);
  EXPECT_EQ((*good)->path, active);
  EXPECT_EQ((*good)->state.backup_dir, "/b/1.53.0__17");
}

TEST(DirSize, CountsFilesBeneathAndNeverFollowsLinks) {
  const fs::path root = test::fresh_dir("size");
  write_file(root / "a.bin", std::string(1000, 'a'));
  write_file(root / "sub" / "deeper" / "b.bin", std::string(24, 'b'));
  fs::create_directories(root / "empty");
  const fs::path outside = test::fresh_dir("outside");
  write_file(outside / "big.bin", std::string(5000, 'x'));
  fs::create_directory_symlink(outside, root / "link-to-folder");
  fs::create_symlink(outside / "big.bin", root / "link-to-file");

  // 1000 + 24 bytes. Following either link would add the 5000 bytes that lie outside the root.
  EXPECT_EQ(dir_size(root), 1024u);
  EXPECT_EQ(dir_size(root / "a.bin"), 1000u);
  // A link given as the root itself also counts as zero, and so does a missing path, without an
  // error.
  EXPECT_EQ(dir_size(root / "link-to-folder"), 0u);
  EXPECT_EQ(dir_size(root / "missing"), 0u);
}

}  // namespace
}  // namespace velmo
