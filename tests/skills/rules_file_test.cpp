/*
 * Checks how the rules text is read from disk: what counts as having no rules, how broken UTF-8 is
 * repaired and how much of a large file is taken. The tests put something under a fresh directory
 * and compare the optional that read_rules_text returns, where nullopt stands for blank content, a
 * missing path, a folder and a pipe alike.
 */
#include "skills/rules_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/data_root.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

TEST(RulesFile, LiesInTheConfigurationHome) { EXPECT_EQ(rules_file_path(), claude_home_dir() / "VELMO.md"); }

TEST(RulesFile, ReadingTable) {
  const fs::path dir = test::fresh_dir("rules");
  struct Row {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;
  };
  // E4 B8 is the start of a three-byte character; the cut-off pair becomes one U+FFFD, not two.
  const Row rows[] = {
      {"empty", "", std::nullopt},
      {"blank", " \r\n\t\n\xE3\x80\x80 ", std::nullopt},
      {"kept untrimmed", "\n  规矩\n\n", "\n  规矩\n\n"},
      {"bad bytes", "a\xFF" "b\xE4\xB8", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"only a bad byte is not blank", "\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    test::write_file(dir / row.name, row.bytes);
    EXPECT_EQ(read_rules_text(dir / row.name), row.text) << row.name;
  }
  EXPECT_EQ(read_rules_text(dir / "missing"), std::nullopt);
  fs::create_directories(dir / "folder");
  EXPECT_EQ(read_rules_text(dir / "folder"), std::nullopt);
}

TEST(RulesFile, PipeIsPassedOverWithoutWaiting) {
  const fs::path fifo = test::fresh_dir("rules") / "VELMO.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_rules_text(fifo), std::nullopt);  // would block forever if it were opened for reading
}

TEST(RulesFile, LargeFileIsReadUpToTheLimit) {
  const fs::path p = test::fresh_dir("rules") / "VELMO.md";
  // Ten bytes over the limit: the surplus is dropped and the file is not refused.
  test::write_file(p, std::string(kRulesFileReadLimit + 10, 'x'));
  const auto text = read_rules_text(p);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), kRulesFileReadLimit);
}

}  // namespace
}  // namespace velmo
