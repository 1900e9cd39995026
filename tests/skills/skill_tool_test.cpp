/*
 * Runs the skill tool against a real folder tree and checks the two things a call leaves behind:
 * the outcome handed back and the usage file. SkillsFixture points the environment at both places;
 * run_skill_tool trims and checks the name, reads SKILL.md and counts the use once the load has
 * succeeded. Some tests call count_skill_use directly with a fixed time, so that the resulting
 * file can be compared exactly. Counting is secondary: when the usage file cannot be written, the
 * outcome stays the same.
 */
#include "skills/skill_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Begins with a newline of its own, so a body that already ends in one is followed by a blank line
// before the closing tag. The text breaks off where wrapped() adds the folder's path.
const char* const kTail = "\n</skill>\n\n（上面的做法已经完整读进来了，照着做即可。这个技能自己的文件都在 ";

// A skills folder with: "pdf" (front matter, name differs), "bom" (UTF-8 byte-order mark),
// "gbk" (legacy code page bytes), "empty-dir" (no SKILL.md), "md-is-dir" (SKILL.md is a folder),
// plus a plain file that is no folder.
struct SkillsFixture {
  fs::path root = test::fresh_dir("skill-tool");
  SkillToolEnv env;

  SkillsFixture() {
    env.skills_folder = root / "skills";
    // "app-data" is not created here; the first counted load has to make it.
    env.usage_file = root / "app-data" / "skill_usage.json";
    test::write_file(env.skills_folder / "pdf" / "SKILL.md", "---\nname: PDF 工具\n---\n读 PDF 的做法\n");
    test::write_file(env.skills_folder / "bom" / "SKILL.md", "\xEF\xBB\xBF# 标题\n正文");
    test::write_file(env.skills_folder / "gbk" / "SKILL.md", "\xD6\xD0\xCE\xC4");  // "中文" in GB18030
    fs::create_directories(env.skills_folder / "empty-dir");
    fs::create_directories(env.skills_folder / "md-is-dir" / "SKILL.md");
    test::write_file(env.skills_folder / "loose.txt", "x");
  }

  // Call this after a load that succeeded: the result is dereferenced, so the usage file must
  // exist and hold valid JSON.
  Json usage() const { return *parse_json_strict(test::read_file_or_empty(env.usage_file)); }
};

// The name is the folder's name, not the one in the front matter, since it also forms the path at
// the end.
std::string wrapped(const SkillToolEnv& env, const std::string& name, const std::string& body) {
  return "<skill name=\"" + name + "\">\n" + body + kTail + (env.skills_folder / name).string() +
         " 下，需要别的附件时用 read 带完整路径去读。）";
}

TEST(SkillTool, FailuresAsOutcomes) {
  SkillsFixture fx;
  // The list is made from folders in byte order without looking inside them, so "empty-dir" and
  // "md-is-dir" are offered although loading them fails. "loose.txt" is absent because it is no
  // folder.
  const std::string available = "可用的是：bom、empty-dir、gbk、md-is-dir、pdf";
  struct Row {
    const char* what;
    Json input;
    std::string text;
    bool no_terminal_remark;
  };
  // The rows follow the order of the checks: a string must be there, it must not be blank after
  // trimming, it must not look like a path, and then it must name a folder with a readable kind of
  // SKILL.md. Two dots are refused anywhere in the name, so "x..y" fails without a slash. Just
  // these path refusals set no_terminal_remark.
  const Row rows[] = {
      {"input not an object", Json::array({"pdf"}), "缺少参数 skill（技能名）", false},
      {"member missing", Json::object(), "缺少参数 skill（技能名）", false},
      {"member not a string", Json{{"skill", 3}}, "缺少参数 skill（技能名）", false},
      {"blank, ideographic space too", Json{{"skill", " \t\u3000"}}, "缺少参数 skill（技能名）", false},
      {"slash", Json{{"skill", "pdf/SKILL.md"}}, "「pdf/SKILL.md」不是技能名，是路径。技能名就是清单里那一行的名字，不带斜杠。",
       true},
      {"backslash", Json{{"skill", "a\\b"}}, "「a\\b」不是技能名，是路径。技能名就是清单里那一行的名字，不带斜杠。", true},
      {"two dots inside a word", Json{{"skill", " x..y "}}, "「x..y」不是技能名，是路径。技能名就是清单里那一行的名字，不带斜杠。",
       true},
      {"unknown name lists folders only", Json{{"skill", "nope"}}, "没有叫「nope」的技能。" + available, false},
      {"folder without SKILL.md", Json{{"skill", "empty-dir"}}, "没有叫「empty-dir」的技能。" + available, false},
      {"SKILL.md that is a folder", Json{{"skill", "md-is-dir"}}, "没有叫「md-is-dir」的技能。" + available, false},
      {"front-matter name is not a folder name", Json{{"skill", "PDF 工具"}}, "没有叫「PDF 工具」的技能。" + available,
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const ToolOutcome o = run_skill_tool(r.input, fx.env);
    EXPECT_EQ(o.text, r.text);
    EXPECT_TRUE(o.is_error);
    EXPECT_EQ(o.no_terminal_remark, r.no_terminal_remark);
    EXPECT_FALSE(o.skipped);
    EXPECT_TRUE(o.images.empty());
    EXPECT_FALSE(o.note.has_value());
  }
  EXPECT_FALSE(fs::exists(fx.env.usage_file)) << "a failed load is never counted";

  // With no skills folder at all the message is the same, and the list after the colon is empty.
  SkillToolEnv missing = fx.env;
  missing.skills_folder = fx.root / "no-such-folder";
  EXPECT_EQ(run_skill_tool(Json{{"skill", "pdf"}}, missing).text, "没有叫「pdf」的技能。可用的是：");
}

TEST(SkillTool, UnreadableFileNamesPathAndError) {
  SkillsFixture fx;
  // The file exists, so the lookup passes and the failure comes from this replaced read step. The
  // outcome must therefore name the path and the reason instead of calling the skill unknown.
  fx.env.read_skill_file = [](const fs::path&) -> std::expected<std::string, std::string> {
    return std::unexpected("Input/output error (os error 5)");
  };
  const ToolOutcome o = run_skill_tool(Json{{"skill", "pdf"}}, fx.env);
  EXPECT_TRUE(o.is_error);
  EXPECT_FALSE(o.no_terminal_remark);
  EXPECT_EQ(o.text, "技能文件读不了 " + (fx.env.skills_folder / "pdf" / "SKILL.md").string() +
                        "：Input/output error (os error 5)");
  EXPECT_FALSE(fs::exists(fx.env.usage_file));
}

TEST(SkillTool, LoadsWholeFileDecoded) {
  SkillsFixture fx;
  struct Row {
    const char* what;
    std::string input_name;
    std::string folder;
    std::string body;
  } rows[] = {
      {"front matter kept", "pdf", "pdf", "---\nname: PDF 工具\n---\n读 PDF 的做法\n"},
      {"byte-order mark dropped", "bom", "bom", "# 标题\n正文"},
      {"legacy code page decoded", "gbk", "gbk", "中文"},
      {"name trimmed", "\u3000 pdf\n", "pdf", "---\nname: PDF 工具\n---\n读 PDF 的做法\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const ToolOutcome o = run_skill_tool(Json{{"skill", r.input_name}}, fx.env);
    EXPECT_FALSE(o.is_error);
    EXPECT_FALSE(o.no_terminal_remark);
    EXPECT_EQ(o.text, wrapped(fx.env, r.folder, r.body));
  }
  // Counted under the trimmed name: pdf twice.
  const Json usage = fx.usage();
  EXPECT_EQ(usage["pdf"]["n"], 2u);
  EXPECT_EQ(usage["bom"]["n"], 1u);
  EXPECT_FALSE(usage.contains("\u3000 pdf\n"));
}

TEST(SkillTool, UsageCountedFirstLastN) {
  SkillsFixture fx;
  // The tool reads the clock itself, so the time is bracketed from both sides; this holds even if
  // the second changes during the call.
  const uint64_t before = static_cast<uint64_t>(unix_seconds());
  ASSERT_FALSE(run_skill_tool(Json{{"skill", "pdf"}}, fx.env).is_error);
  const uint64_t after = static_cast<uint64_t>(unix_seconds());
  Json u = fx.usage();
  ASSERT_TRUE(u["pdf"].is_object());
  const uint64_t first = u["pdf"]["first"];
  EXPECT_GE(first, before);
  EXPECT_LE(first, after);
  // A first use takes one clock reading for both members.
  EXPECT_EQ(u["pdf"]["last"], first);
  EXPECT_EQ(u["pdf"]["n"], 1u);

  // Pretty, keys in byte order, other skills' entries and foreign members kept.
  test::write_file(fx.env.usage_file,
                   R"({"zz": {"n": 7, "first": 1, "last": 2}, "pdf": {"first": 5, "last": 6, "n": 1, "x": true}})");
  // "first" stays 5, "last" goes from 6 to 100 and "n" from 1 to 2. Comparing the raw text also
  // fixes the indent of two spaces and the missing newline at the end.
  count_skill_use(fx.env.usage_file, "pdf", 100);
  EXPECT_EQ(test::read_file_or_empty(fx.env.usage_file),
            "{\n  \"pdf\": {\n    \"first\": 5,\n    \"last\": 100,\n    \"n\": 2,\n    \"x\": true\n  },\n"
            "  \"zz\": {\n    \"first\": 1,\n    \"last\": 2,\n    \"n\": 7\n  }\n}");
}

TEST(SkillTool, UsageOddMembers) {
  const fs::path file = test::fresh_dir("usage") / "deep" / "skill_usage.json";
  struct Row {
    const char* what;
    std::string before;
    Json after_a;  // the member "a" after one count at time 9
  } rows[] = {
      {"n not an unsigned integer restarts at 1", R"({"a": {"n": -3, "first": 1}})", Json{{"n", 1}, {"first", 1}, {"last", 9}}},
      {"n as a fraction restarts at 1", R"({"a": {"n": 2.5}})", Json{{"n", 1}, {"first", 9}, {"last", 9}}},
      {"member not an object is left alone", R"({"a": "text"})", Json("text")},
      {"n at its maximum stays there", R"({"a": {"n": 18446744073709551615, "first": 1}})",
       Json{{"n", 18446744073709551615u}, {"first", 1}, {"last", 9}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    test::write_file(file, r.before);
    count_skill_use(file, "a", 9);
    EXPECT_EQ((*parse_json_strict(test::read_file_or_empty(file)))["a"], r.after_a);
  }
}

TEST(SkillTool, DamagedUsageFileIsKeptAside) {
  // Three kinds of damage: valid JSON that is not an object, an object cut off in the middle, and
  // an empty object behind a byte-order mark, which the strict parser rejects.
  for (const std::string& damaged : {std::string("[1, 2]"), std::string("{\"pdf\": {\"n\": 4},"), std::string("\xEF\xBB\xBF{}")}) {
    SCOPED_TRACE(damaged);
    const fs::path dir = test::fresh_dir("damaged");
    const fs::path file = dir / "skill_usage.json";
    test::write_file(file, damaged);
    count_skill_use(file, "pdf", 42);
    EXPECT_EQ(*parse_json_strict(test::read_file_or_empty(file)),
              Json::parse(R"({"pdf": {"first": 42, "last": 42, "n": 1}})"));
    // The copy's name ends in the time passed in, and its bytes are the damaged ones unchanged.
    // Counting then starts afresh at 1.
    EXPECT_EQ(test::read_file_or_empty(dir / "skill_usage.json.damaged-42"), damaged);
  }

  // Nothing can be kept aside (the copy's name is taken by a folder): the damaged file stays as it is.
  const fs::path dir = test::fresh_dir("damaged");
  const fs::path file = dir / "skill_usage.json";
  test::write_file(file, "not json");
  fs::create_directories(dir / "skill_usage.json.damaged-42");
  count_skill_use(file, "pdf", 42);
  EXPECT_EQ(test::read_file_or_empty(file), "not json");

  // A usage "file" that cannot be read (a folder) is not replaced.
  const fs::path odd = test::fresh_dir("damaged") / "skill_usage.json";
  fs::create_directories(odd / "inner");
  count_skill_use(odd, "pdf", 42);
  EXPECT_TRUE(fs::is_directory(odd / "inner"));
}

TEST(SkillTool, UnwritableUsageFolderDoesNotChangeResult) {
  SkillsFixture fx;
  // A regular file stands where a folder is needed, so creating "sub" below it fails whatever
  // rights the test runs with.
  test::write_file(fx.root / "blocker", "x");
  fx.env.usage_file = fx.root / "blocker" / "sub" / "skill_usage.json";
  const ToolOutcome o = run_skill_tool(Json{{"skill", "bom"}}, fx.env);
  EXPECT_FALSE(o.is_error);
  EXPECT_EQ(o.text, wrapped(fx.env, "bom", "# 标题\n正文"));
}

TEST(SkillTool, ConcurrentLoadsAreAllCounted) {
  SkillsFixture fx;
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Odd threads load "pdf" and even ones "bom", so four threads with ten loads each must give 40
    // per skill. Counting reads the file, adds one and writes it back; if two threads overlapped
    // in that, one of the uses would be lost.
    threads.emplace_back([&fx, t] {
      for (int i = 0; i < kEach; ++i) run_skill_tool(Json{{"skill", t % 2 ? "pdf" : "bom"}}, fx.env);
    });
  }
  // The file is read after the last thread has ended, when no count can still be on its way.
  for (auto& th : threads) th.join();
  const Json u = fx.usage();
  EXPECT_EQ(u["pdf"]["n"], kThreads / 2 * kEach);
  EXPECT_EQ(u["bom"]["n"], kThreads / 2 * kEach);
}

}  // namespace
}  // namespace velmo
