/*
 * Checks how a skill's name and description are taken from SKILL.md text, and then the folder scan
 * that builds on that parsing. The first test feeds strings from a table straight to
 * parse_skill_front_matter; the later ones lay out real files under a fresh directory and compare
 * what discover_skills returns. The scan results show how the two layers meet: when the parsed
 * name is empty the folder's name takes its place, while an empty description stays empty.
 */
#include "skills/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/data_root.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

struct FrontMatterRow {
  const char* what;
  std::string text;
  std::string name;
  std::string description;
};

TEST(SkillFrontMatter, EdgeCases) {
  // A matching pair of quotes is taken off once, so ""inner"" gives "inner", and a lone quote
  // stays because one character cannot be both ends. A value that is empty after this leaves the
  // field open for a later line; a non-empty one closes it.
  const FrontMatterRow rows[] = {
      {"no front matter", "# Title\nname: x\n", "", ""},
      {"plain", "---\nname: pdf\ndescription: 读 PDF\n---\n正文 name: no\n", "pdf", "读 PDF"},
      {"opening line with spaces and CR LF", "  ---  \r\nname: a\r\ndescription: d \r\n---\r\n", "a", "d"},
      {"byte-order mark is no white space", "\xEF\xBB\xBF---\nname: a\n---\n", "", ""},
      {"key in capitals", "---\nNAME: Up\nDescription: Mixed\n---\n", "Up", "Mixed"},
      {"single quotes removed", "---\nname: 'quoted'\n", "quoted", ""},
      {"double quotes removed once", "---\nname: \"\"inner\"\"\n", "\"inner\"", ""},
      {"unbalanced quote kept", "---\nname: \"open\n", "\"open", ""},
      {"mixed quotes kept", "---\nname: \"x'\n", "\"x'", ""},
      {"a lone quote is kept", "---\nname: \"\n", "\"", ""},
      {"empty quotes let a later line set it", "---\nname: \"\"\nname: later\n", "later", ""},
      {"empty value does not count", "---\nname:\nname: second\n", "second", ""},
      {"first non-empty description wins", "---\ndescription: first\ndescription: second\n", "", "first"},
      {"never closed: read to the end", "---\nname: n\n\nbody text\ndescription: late\n", "n", "late"},
      {"closed early", "---\n---\nname: after\n", "", ""},
      {"indented closing line still closes", "---\n  ---\nname: after\n", "", ""},
      {"continuation lines skipped", "---\n  name: indented\n\tdescription: tab\nname: real\n", "real", ""},
      {"comments skipped", "---\n  # name: c\n# description: c\nname: x\n", "x", ""},
      {"line without colon skipped", "---\nname x\nname: y\n", "y", ""},
      {"value keeps later colons", "---\nname: a: b\n", "a: b", ""},
      {"Unicode white space trimmed", "---\nname:\xE3\x80\x80全角\xE3\x80\x80\n", "全角", ""},
      {"key trimmed", "---\nname\t : spaced\n", "spaced", ""},
      {"other keys ignored", "---\ntitle: t\nlicense: MIT\nname: n\n---\n", "n", ""},
      {"empty text", "", "", ""},
      {"only the opening line", "---", "", ""},
  };
  for (const auto& row : rows) {
    const SkillFrontMatter fm = parse_skill_front_matter(row.text);
    EXPECT_EQ(fm.name, row.name) << row.what;
    EXPECT_EQ(fm.description, row.description) << row.what;
  }
}

TEST(SkillDiscovery, MissingFolderGivesNothing) {
  EXPECT_TRUE(discover_skills(test::fresh_dir("skills") / "absent").empty());
  // A regular file in place of the folder must give an empty list as well, not an exception.
  const fs::path file = test::fresh_dir("skills") / "a-file";
  test::write_file(file, "x");
  EXPECT_TRUE(discover_skills(file).empty());
}

TEST(SkillDiscovery, ListsSkillFoldersInByteOrder) {
  const fs::path dir = test::fresh_dir("skills");
  test::write_file(dir / "b" / "SKILL.md", "---\nname: Bee\ndescription: 第二个\n---\n");
  test::write_file(dir / "a" / "SKILL.md", "no front matter");
  test::write_file(dir / "C" / "SKILL.md", "---\ndescription: only a description\n---\n");
  test::write_file(dir / "no-skill" / "README.md", "x");  // no SKILL.md: no skill
  // The name alone is not enough: this SKILL.md exists but is a folder, so its parent must not be
  // listed.
  fs::create_directories(dir / "md-is-folder" / "SKILL.md");
  test::write_file(dir / "SKILL.md", "a file at the top is no skill");
  test::write_file(dir / "loose-file", "x");
  fs::create_directory_symlink(dir / "a", dir / "linked");  // links are followed
  // The link's target does not exist. The scan has to step over it and still return the other
  // entries.
  fs::create_directory_symlink(dir / "gone", dir / "dangling");

  const auto skills = discover_skills(dir);
  // Stops the test on a wrong count, because the indexing below would run past the end.
  ASSERT_EQ(skills.size(), 4u);
  // Byte order puts capitals first: C is 0x43 and a is 0x61.
  EXPECT_EQ(skills[0].dir_name, "C");
  EXPECT_EQ(skills[0].name, "C");
  EXPECT_EQ(skills[0].description, "only a description");
  EXPECT_EQ(skills[0].skill_md_path, dir / "C" / "SKILL.md");
  EXPECT_EQ(skills[1].dir_name, "a");
  EXPECT_EQ(skills[1].name, "a");
  EXPECT_EQ(skills[1].description, "");
  EXPECT_EQ(skills[2].dir_name, "b");
  EXPECT_EQ(skills[2].name, "Bee");
  EXPECT_EQ(skills[2].description, "第二个");
  EXPECT_EQ(skills[3].dir_name, "linked");
  // The path keeps the link's own name and is not resolved to the folder "a" behind it.
  EXPECT_EQ(skills[3].skill_md_path, dir / "linked" / "SKILL.md");
}

TEST(SkillDiscovery, InvalidBytesBecomeReplacementCharacters) {
  const fs::path dir = test::fresh_dir("skills");
  // 0xFF cannot occur in UTF-8, and 0xC3 opens a two-byte character whose second byte is missing.
  // Both turn into U+FFFD, the bytes EF BF BD.
  test::write_file(dir / "x\xFFy" / "SKILL.md", "---\nname: n\xC3\n---\n");
  const auto skills = discover_skills(dir);
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].dir_name, "x\xEF\xBF\xBDy");
  EXPECT_EQ(skills[0].name, "n\xEF\xBF\xBD");
}

TEST(SkillDiscovery, SkillsFolderLiesInTheConfigurationHome) {
  EXPECT_EQ(skills_dir(), claude_home_dir() / "skills");
}

}  // namespace
}  // namespace velmo
