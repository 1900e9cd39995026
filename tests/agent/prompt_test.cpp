/*
 * Checks the system prompt text byte for byte where it matters, from the whole prompt down to its
 * rules and skills parts, and then the JSON init record. The whole-prompt tests fill fresh work
 * and home folders, pass them with a shell and a time to build_rules_prompt, and compare the
 * result with golden files whose folder marks are filled in. The rules tests go one level lower
 * and rebuild the expected sections from the same layout, so the size limits can be probed one
 * byte at a time. The skills tests mostly pass entries directly, without touching the disk.
 */
#include "agent/prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/test_env.h"
#include "tools/bash_guards.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The path is taken from this source file's own location, so the source tree has to be present
// when the tests run.
fs::path fixture(const char* name) { return fs::path(__FILE__).parent_path() / "fixtures" / name; }

// The pattern must not be empty, since an empty one is found at every position and the loop would
// not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a folder name that happens to contain the mark
  // is not replaced a second time.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// A golden file with @WORK@ and @HOME@ standing for the test's folders.
std::string golden(const char* name, const fs::path& work, const fs::path& home) {
  const std::string raw = test::read_file_or_empty(fixture(name));
  // An absent fixture reads as empty text. This is a non-fatal check because a fatal one cannot be
  // used in a function that returns a value, so the comparison still runs and fails as well.
  EXPECT_FALSE(raw.empty()) << "missing fixture " << name;
  return replace_all(replace_all(raw, "@WORK@", work.string()), "@HOME@", home.string());
}

// sys_days counts in UTC, so the results don't depend on the time zone of the machine. Days before
// 1970 give negative time points, which the date tests rely on.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// Sets three facts and leaves the rest of PromptFacts at its defaults.
PromptFacts facts_for(const fs::path& home, std::string shell, system_clock::time_point now) {
  PromptFacts f;
  f.shell_label = std::move(shell);
  f.config_home = home;
  f.now = now;
  return f;
}

// Byte-for-byte comparison that names the first differing line, so a typo is easy to find.
void expect_same_text(const std::string& expected, const std::string& actual) {
  if (expected == actual) return;
  size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  const size_t line_start = expected.rfind('\n', i == 0 ? 0 : i - 1);
  const size_t from = line_start == std::string::npos ? 0 : line_start + 1;
  // On a last line without a newline, find gives npos. Subtracting from still leaves a huge
  // length, and substr stops at the end of the text.
  const auto line_at = [&](const std::string& s) { return s.substr(from, s.find('\n', from) - from); };
  const size_t line_no = static_cast<size_t>(std::count(expected.begin(), expected.begin() + from, '\n')) + 1;
  ADD_FAILURE() << "texts differ at byte " << i << " (line " << line_no << ")\n  expected: " << line_at(expected)
                << "\n  actual:   " << line_at(actual) << "\n  sizes " << expected.size() << " vs " << actual.size();
}

// The time is one second before midnight UTC, so a date worked out in a zone ahead of UTC would
// already show the next day and miss the golden text.
TEST(SystemPrompt, MainTextAloneMatchesGolden) {
  const fs::path work = test::fresh_dir("work");
  const fs::path home = test::fresh_dir("home");  // no VELMO.md, no skills folder
  const std::string prompt = build_rules_prompt(work, facts_for(home, "bash", utc(2026, 3, 5, 23, 59, 59)));
  expect_same_text(golden("prompt_main.txt", work, home), prompt);
  // With no rules and no skills, nothing may follow the main text, not even an empty heading.
  EXPECT_TRUE(prompt.ends_with("本身就是新的客套话。\n"));
}

TEST(SystemPrompt, RulesAndSkillsMatchGolden) {
  const fs::path work = test::fresh_dir("work");
  const fs::path home = test::fresh_dir("home");
  test::write_file(home / "VELMO.md", "全局：回答要短。\n");
  // This file has no newline at its end while the global one has, so the golden text covers both
  // endings.
  test::write_file(work / "AGENTS.md", "- 用 pnpm，不用 npm\n- 提交前跑 `pnpm test`");
  // This skill has no metadata block and the other one has, so both ways of naming a skill are
  // listed. The folders are made in the order beta, alpha, which is not alphabetical.
  test::write_file(home / "skills" / "beta" / "SKILL.md", "# beta\n\n没有开头的元数据。\n");
  test::write_file(home / "skills" / "alpha" / "SKILL.md",
                   "---\nname: Alpha 技能\ndescription: 处理 A 类文件\n---\n步骤……\n");
  // A time in 1969 is shown as 1970-01-01, so this golden text also passes through the date clamp.
  const std::string prompt = build_rules_prompt(work, facts_for(home, "sh", utc(1969, 12, 31, 12)));
  expect_same_text(golden("prompt_rules_skills.txt", work, home), prompt);
}

// The newlines inside the searched strings tie each match to a line start or a line end, so a
// phrase that merely turns up within a longer line does not pass.
TEST(SystemPrompt, NamesThisPlatformOnly) {
  const std::string text = main_prompt_text(3, "/w", "bash", "2026-01-01");
  EXPECT_NE(text.find("一个跑在用户 Linux 电脑上的编程助手"), std::string::npos);
  EXPECT_NE(text.find("\n操作系统：Linux\n"), std::string::npos);
  EXPECT_NE(text.find("\nglob / grep 不依赖用户机器上装了什么，\n"), std::string::npos);
  EXPECT_EQ(text.find("Windows"), std::string::npos);
  EXPECT_EQ(text.find("Git Bash"), std::string::npos);
  EXPECT_NE(text.find("\nshell：bash\n"), std::string::npos);
}

// Ties the wording of the prompt to the host list in the bash guards. If one of the first three
// hosts changes and the prompt doesn't follow, the model would be told something the download
// check doesn't do.
TEST(SystemPrompt, NamesTheHostsTheDownloadCheckBlocks) {
  const std::string text = main_prompt_text(3, "/w", "bash", "2026-01-01");
  const std::string hosts = fmt::format("{}、{}、{}", BLOCKED_DOWNLOAD_HOSTS[0], BLOCKED_DOWNLOAD_HOSTS[1],
                                        BLOCKED_DOWNLOAD_HOSTS[2]);
  EXPECT_NE(text.find("\n这台机器上 " + hosts + " 直连不通，\n"), std::string::npos);
  // The reachable host is a subdomain of the first blocked one, so the prompt has to name it
  // separately or the model would take it as blocked too.
  EXPECT_EQ(kReachableApiHost, "api." + std::string(BLOCKED_DOWNLOAD_HOSTS[0]));
  EXPECT_NE(text.find("\n别的站（比如 `" + std::string(kReachableApiHost) + "`）照样能 curl。\n"), std::string::npos);
}

// Times before the epoch are raised to its first day, and the last second of a leap day still
// belongs to that day. The year 2199 lies beyond what 32-bit seconds can hold, so a narrowing
// conversion would show here.
TEST(SystemPrompt, DateIsTheUtcDayAndNeverBefore1970) {
  struct Row {
    system_clock::time_point t;
    const char* date;
  };
  const Row rows[] = {
      {system_clock::time_point{}, "1970-01-01"},
      {utc(1969, 12, 31, 23, 59, 59), "1970-01-01"},
      {utc(1900, 1, 1), "1970-01-01"},
      {utc(2024, 2, 29, 23, 59, 59), "2024-02-29"},
      {utc(2026, 3, 5), "2026-03-05"},
      {utc(2199, 6, 7, 1), "2199-06-07"},
  };
  for (const auto& row : rows) EXPECT_EQ(format_prompt_date(row.t), row.date);
}

// ---- Rules files ----

constexpr std::string_view kTruncationNote = "\n…（文件过长，已截断。完整内容请让用户直接告诉你，或拆成更小的文件。）";
// Takes the place of a file's text once the budget is used up. The section heading stays, so the
// model still learns that the file exists and where it is.
constexpr std::string_view kShortText = "…（前面几份加起来已经很长，这份不再展开。让用户精简一下，或者直接问他。）";
constexpr std::string_view kRulesHeading = "# 用户给定的规矩（**必须遵守，优先级高于上面的默认做法**）";

// The closing newline is added even when the text ends with one. Text that ends in a newline is
// therefore followed by a blank line, and the expected strings depend on that.
std::string full_section(const char* label, const fs::path& p, std::string_view text) {
  return fmt::format("\n## {}指令（{}）\n\n{}\n", label, p.string(), text);
}
std::string short_section(const char* label, const fs::path& p) { return full_section(label, p, kShortText); }

// Each object gets new folders of its own. The sources are read again at every call of sections(),
// so a test can rewrite a file and ask once more.
struct RulesFolders {
  fs::path work = test::fresh_dir("work");
  fs::path home = test::fresh_dir("home");
  fs::path global() const { return home / "VELMO.md"; }
  fs::path project() const { return work / "VELMO.md"; }
  fs::path agents() const { return work / "AGENTS.md"; }
  // The sections part of the rules (without the header), or "" when there is no rules part.
  std::string sections() const {
    const std::string part = rules_prompt_part(rules_sources(work, home));
    if (part.empty()) return part;
    const std::string header = fmt::format("\n\n{}\n下面是你这个用户/这个项目已经定下的规矩。和上面的默认做法冲突时，以这里为准。\n",
                                           kRulesHeading);
    EXPECT_TRUE(part.starts_with(header));
    // The header is checked and cut off here, so the tests compare only what varies. The check
    // above doesn't stop the function, so after a wrong header the returned text is shifted and
    // the caller's comparison fails too.
    return part.substr(header.size());
  }
};

// 35 characters of three bytes each and one newline make 106. The limits count bytes, so a file
// that is cut comes to 20000 + 106 = 20106.
TEST(SystemPromptRules, TruncationNoteIs106Bytes) { EXPECT_EQ(kTruncationNote.size(), 106u); }

// The limit is inclusive. One byte over, the last byte goes and the note is added, so the section
// ends up longer than the file was: 20106 bytes from 20001.
TEST(SystemPromptRules, FileOfExactly20000BytesStaysWholeAnd20001IsCut) {
  RulesFolders f;
  const std::string exact(20000, 'a');
  test::write_file(f.global(), exact);
  EXPECT_EQ(f.sections(), full_section("全局", f.global(), exact));

  test::write_file(f.global(), exact + "b");
  EXPECT_EQ(f.sections(), full_section("全局", f.global(), exact + std::string(kTruncationNote)));
}

// A cut at byte 20000 would keep one byte of the three-byte character and leave invalid UTF-8. The
// cut moves back to 19999 instead, and the whole character is dropped.
TEST(SystemPromptRules, CutNeverSplitsACharacter) {
  RulesFolders f;
  const std::string head(19999, 'a');
  test::write_file(f.project(), head + "中文");  // "中" spans bytes 19999..20001
  EXPECT_EQ(f.sections(), full_section("项目", f.project(), head + std::string(kTruncationNote)));
}

// The first file takes 20106 bytes after its cut, and 15000 more would pass 32000, so the second
// is only named. The third still fits with its 1000 bytes: a file that is too long doesn't shut
// out the ones after it.
TEST(SystemPromptRules, LongFilesAfterTheBudgetGetTheShortSection) {
  RulesFolders f;
  const std::string global(25000, 'g'), project(15000, 'p'), agents(1000, 'x');
  test::write_file(f.global(), global);
  test::write_file(f.project(), project);
  test::write_file(f.agents(), agents);
  const std::string expected = full_section("全局", f.global(), global.substr(0, 20000) + std::string(kTruncationNote)) +
                               short_section("项目", f.project()) + full_section("项目", f.agents(), agents);
  EXPECT_EQ(f.sections(), expected);
}

TEST(SystemPromptRules, BudgetCountsEarlierSectionsWholeButNotTheNewHeader) {
  RulesFolders f;
  // 15000 keeps both texts under the 20000-byte cut. The second is at most 17000 long, so only the
  // shared budget of 32000 can decide the outcome.
  const std::string first(15000, 'g');
  test::write_file(f.global(), first);
  const size_t used = full_section("全局", f.global(), first).size();
  // A second text that fills the budget exactly is taken in full; one byte more is not.
  const std::string fits(32000 - used, 'p');
  test::write_file(f.project(), fits);
  EXPECT_EQ(f.sections(), full_section("全局", f.global(), first) + full_section("项目", f.project(), fits));
  test::write_file(f.project(), fits + "p");
  EXPECT_EQ(f.sections(), full_section("全局", f.global(), first) + short_section("项目", f.project()));
}

// The cases go from no files at all to one empty file, one of white space only and a folder in
// place of a file. None of them may leave a heading without text under it.
TEST(SystemPromptRules, BlankEmptyMissingAndUnreadableFilesAddNothing) {
  RulesFolders f;
  EXPECT_EQ(f.sections(), "");
  test::write_file(f.global(), "");
  test::write_file(f.project(), " \n\t\r\n\xE3\x80\x80\n");  // U+3000 is white space too
  fs::create_directories(f.agents());                        // a folder of that name
  EXPECT_EQ(rules_prompt_part(rules_sources(f.work, f.home)), "");
  // The whole prompt then equals the main text alone, so an empty rules part brings no blank lines
  // with it.
  EXPECT_EQ(build_rules_prompt(f.work, facts_for(f.home, "bash", utc(2026, 1, 1))),
            main_prompt_text(3, f.work.string(), "bash", "2026-01-01"));
}

TEST(SystemPromptRules, TextIsKeptUntrimmedAndBadBytesBecomeReplacementCharacters) {
  RulesFolders f;
  test::write_file(f.agents(), "\n  规矩 \xFF\xC3( 完\n\n");
  // The byte FF becomes one replacement character. C3 opens a two-byte character that "(" can't
  // complete, so it becomes a second one, and the "(" itself is kept.
  EXPECT_EQ(f.sections(), full_section("项目", f.agents(), "\n  规矩 \xEF\xBF\xBD\xEF\xBF\xBD( 完\n\n"));
}

// ---- Skills list ----

std::vector<SkillEntry> numbered_skills(size_t n) {
  std::vector<SkillEntry> skills;
  for (size_t i = 0; i < n; ++i) {
    // Padding to three digits makes the names the same length, so "skill-120" can't also match
    // inside a longer number.
    const std::string name = fmt::format("skill-{:03}", i);
    skills.push_back({name, name, "", fs::path("@HOME@/skills") / name / "SKILL.md"});
  }
  return skills;
}

TEST(SystemPromptSkills, ListStopsAt120AndCountsTheRest) {
  // Read without filling in the folder marks. The numbered entries carry the literal @HOME@ as
  // well, so both sides match as they are.
  const std::string tail = test::read_file_or_empty(fixture("skills_overflow_tail.txt"));
  ASSERT_FALSE(tail.empty());
  const std::string with_121 = skills_prompt_part(numbered_skills(121), "@HOME@/skills");
  EXPECT_TRUE(with_121.ends_with(tail)) << with_121.substr(with_121.size() - 400);
  EXPECT_EQ(with_121.find("skill-120"), std::string::npos);

  const std::string with_120 = skills_prompt_part(numbered_skills(120), "@HOME@/skills");
  EXPECT_TRUE(with_120.ends_with("- skill-119\n  @HOME@/skills/skill-119/SKILL.md\n"));
  EXPECT_EQ(with_120.find("另外还有"), std::string::npos);
  // The 121st entry changes nothing in the 120 before it; it only adds the closing note. The
  // folder in that note is the second argument, not a path taken from an entry.
  EXPECT_EQ(with_121, with_120 + "\n（另外还有 1 个技能没列出来。用户让你做的事跟某个技能对得上时，可以用 glob 在 @HOME@/skills 下找找。）\n");

  const std::string with_300 = skills_prompt_part(numbered_skills(300), "/s");
  // 300 - 120 = 180 entries are counted but not listed.
  EXPECT_NE(with_300.find("（另外还有 180 个技能没列出来。"), std::string::npos);
  EXPECT_EQ(skills_prompt_part({}, "/s"), "");
}

// The limit counts characters, not bytes: 120 three-byte characters are 360 bytes and stay whole.
// With 121, the last one gives way to an ellipsis. An empty description leaves out the brackets
// too.
TEST(SystemPromptSkills, DescriptionIsCutAt120Characters) {
  const std::string c120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "技";
    return s;
  }();
  struct Row {
    std::string description;
    std::string line;
  };
  const Row rows[] = {
      {"", "- n\n"},
      {c120, "- n（" + c120 + "）\n"},
      {c120 + "多", "- n（" + c120 + "…）\n"},
      {std::string(121, 'd'), "- n（" + std::string(120, 'd') + "…）\n"},
  };
  for (const auto& row : rows) {
    // Folder "dir" and name "n" differ, so the expected line also shows that the name is listed
    // rather than the folder.
    const std::string part = skills_prompt_part({{"dir", "n", row.description, "/s/dir/SKILL.md"}}, "/s");
    EXPECT_TRUE(part.ends_with(row.line + "  /s/dir/SKILL.md\n")) << part;
  }
}

TEST(SystemPromptSkills, ListedInDiscoveryOrderFromTheConfigurationHome) {
  const fs::path work = test::fresh_dir("work");
  const fs::path home = test::fresh_dir("home");
  // Made in the order b, a, C and expected as C, a, b: capitals sort before small letters, as in a
  // plain byte comparison. Ignoring case would put C last.
  for (const char* dir : {"b", "a", "C"}) test::write_file(home / "skills" / dir / "SKILL.md", "x");
  const std::string prompt = build_rules_prompt(work, facts_for(home, "bash", utc(2026, 1, 1)));
  const size_t c = prompt.find("\n- C\n"), a = prompt.find("\n- a\n"), b = prompt.find("\n- b\n");
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(c, a);
  EXPECT_LT(a, b);
  // A name that isn't found gives npos, the largest value, which would satisfy the "less than"
  // check before it. The last name therefore needs its own check, as the first one did.
  EXPECT_NE(b, std::string::npos);
}

// ---- Init record ----

TEST(InitRecord, HasItsMembersInKeyOrder) {
  // Comparing the whole dump fixes the key names and their order, and a member added later will
  // fail here.
  const Json record = build_init_record("glm-4.6", "/home/u/项目", {"read", "write", "bash"}, plain_shell_choice());
  EXPECT_EQ(record.dump(),
            R"({"backend":"native","cwd":"/home/u/项目","model":"glm-4.6","shell":"sh","shell_path":"/bin/sh",)"
            R"("subtype":"init","tools":["read","write","bash"],"type":"system"})");
  // An empty model and an empty tool list stay in the record as "" and [], so a reader finds the
  // same keys in either case.
  const Json bash = build_init_record("", "/w", {}, bash_shell_choice("/usr/bin/bash"));
  EXPECT_EQ(bash["shell"], "bash");
  EXPECT_EQ(bash["shell_path"], "/usr/bin/bash");
  EXPECT_EQ(bash["model"], "");
  EXPECT_EQ(bash["tools"], Json::array());
}

// Linux paths can hold any bytes, but dumping a JSON string that isn't valid UTF-8 throws by
// default. The bad byte has to be replaced when the record is built, not when it is written.
TEST(InitRecord, WorkFolderThatIsNotUtf8StillSerialises) {
  const Json record = build_init_record("m", fs::path("/tmp/bad\xFFname"), {}, plain_shell_choice());
  EXPECT_EQ(record["cwd"], "/tmp/bad\xEF\xBF\xBDname");
  EXPECT_NO_THROW((void)record.dump());
}

// Entries without a name, with a name that isn't a string, or that aren't objects are passed over.
// The order of the catalogue is kept, so b stays ahead of a, and a catalogue that isn't an array
// gives no names.
TEST(InitRecord, ToolNamesComeFromTheCatalogueInOrder) {
  const OrderedJson catalogue = OrderedJson::parse(
      R"([{"name":"read"},{"description":"no name"},{"name":7},"bash",{"name":"todo","input_schema":{}}])");
  EXPECT_EQ(catalogue_tool_names(catalogue), (std::vector<std::string>{"read", "todo"}));
  EXPECT_EQ(catalogue_tool_names(Json::parse(R"([{"name":"b"},{"name":"a"}])")), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(catalogue_tool_names(Json::object()).empty());
}

}  // namespace
}  // namespace velmo
