/*
 * Checks the path from a tool name to the text handed back: run_builtin_tool picks the tool by
 * name, and spill_long_result shortens an overlong outcome. A shortened outcome keeps the head and
 * tail around a note, while the longer text goes to a file in the given folder. The spill tests
 * therefore read both the returned text and that folder. The skill test sets the data root inside
 * a child run and brings its findings back as one string.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/data_root.h"
#include "core/text.h"
#include "support/test_env.h"
#include "tools/executor.h"
#include "tools/tool_table.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

TEST(Executor, RoutesExactNamesOnly) {
  auto ctx = ToolContext::make(test::fresh_dir("exec"));
  // "Read" differs from a real tool only by case, and the empty name must give the bare prefix.
  for (const char* name : {"Read", "agent", "mcp__fs__read", ""}) {
    auto o = run_builtin_tool(name, Json::object(), ctx);
    EXPECT_TRUE(o.is_error);
    EXPECT_EQ(o.text, std::string("未知工具：") + name);
  }
  // The complaint about a missing path shows that the exact name reached the tool itself.
  EXPECT_EQ(run_builtin_tool("read", Json::object(), ctx).text, "缺少参数 path");
}

TEST(Executor, SpillKeepsHeadAndTailWeights) {
  const auto dir = test::fresh_dir("spill");
  struct {
    std::string unit;
    size_t head_chars, tail_chars;
  } rows[] = {{"a", 2400, 1200}, {"中", 800, 400}};
  for (const auto& r : rows) {
    std::string text;
    for (int i = 0; i < 30000; ++i) text += r.unit;
    ToolOutcome in;
    in.text = text;
    in.is_error = true;
    auto out = spill_long_result(in, "bash", dir);
    EXPECT_TRUE(out.is_error);
    const auto note_at = out.text.find("\n…（中间省略：");
    ASSERT_NE(note_at, std::string::npos);
    EXPECT_EQ(char_count(out.text.substr(0, note_at)), r.head_chars);
    // The repeated unit holds no newline, so the last one in the output ends the note and the tail
    // follows it.
    const auto tail_at = out.text.rfind('\n');
    EXPECT_EQ(char_count(out.text.substr(tail_at + 1)), r.tail_chars);
    EXPECT_NE(out.text.find("全文已存到 " + dir.string() + "/"), std::string::npos);
  }
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    EXPECT_TRUE(e.path().filename().string().ends_with("_bash.txt"));
    ++files;
  }
  // Without this count an empty folder would pass the loop above.
  EXPECT_GE(files, 1u);
}

TEST(Executor, SpillBoundaryAndUnwritableFolder) {
  const auto dir = test::fresh_dir("spill");
  ToolOutcome exact;
  exact.text = std::string(24000, 'a');  // exactly 8000 tokens
  EXPECT_EQ(spill_long_result(exact, "grep", dir).text, exact.text);
  ToolOutcome over;
  over.text = std::string(24001, 'a');
  // A regular file in the parent's place makes creating the folder fail whatever the user's
  // permissions.
  test::write_file(dir / "blocker", "x");
  auto out = spill_long_result(over, "a/b", dir / "blocker" / "sub");  // cannot be created
  EXPECT_NE(out.text.find("超过单次上限。要看全部内容，换更精确的命令"), std::string::npos);
  EXPECT_LT(out.text.size(), over.text.size());
}

TEST(Executor, TheSpillNoteSaysWhetherTheSavedResultLacksTheMiddleOfTheFile) {
  const fs::path work = test::fresh_dir("spill-read");
  const fs::path dir = test::fresh_dir("spill-read-results");
  std::string five, many;
  for (char c : std::string("vwxyz")) five += std::string(100 * 1024, c) + "\n";  // the read leaves line 3 out
  for (int i = 0; i < 2000; ++i) many += std::string(100, 'm') + "\n";            // read whole, still too long
  test::write_file(work / "five.txt", five);
  test::write_file(work / "many.txt", many);
  auto ctx = ToolContext::make(work);
  const struct {
    const char* file;
    bool middle_left_out;
  } rows[] = {{"five.txt", true}, {"many.txt", false}};
  for (const auto& r : rows) {
    const ToolOutcome out = spill_long_result(tool_record("read").run(ctx, Json{{"path", r.file}}), "read", dir);
    EXPECT_EQ(out.middle_left_out, r.middle_left_out) << r.file;
    // This shorter phrase occurs in both wordings of the note, so one search serves both rows.
    const size_t at = out.text.find("已存到 ");
    ASSERT_NE(at, std::string::npos) << r.file;
    EXPECT_EQ(out.text.find("全文已存到") != std::string::npos, !r.middle_left_out) << r.file;
    EXPECT_EQ(out.text.find("它本身就缺了原文中间那一段") != std::string::npos, r.middle_left_out) << r.file;
    // What the note names is what was saved: the read's own text, with its mark where lines are missing.
    const size_t from = at + std::string("已存到 ").size();
    // The path runs to the first space or full-width comma; a missing one gives npos, the largest
    // value, so min picks the other.
    const size_t end = std::min(out.text.find(' ', from), out.text.find("，", from));
    const std::string saved = test::read_file_or_empty(out.text.substr(from, end - from));
    EXPECT_EQ(saved.find("行太长没有留下") != std::string::npos, r.middle_left_out) << r.file;
    EXPECT_GT(saved.size(), out.text.size()) << r.file;
  }
}

TEST(Executor, RoutesSkillToTheSkillTool) {
  const fs::path root = test::fresh_dir("skill-route");
  const std::string got = test::run_in_child([&] {
    set_data_root(root);
    // The file starts with a UTF-8 byte order mark, which the expected text lacks.
    test::write_file(root / "claude-home" / "skills" / "demo" / "SKILL.md", "\xEF\xBB\xBF步骤");
    auto ctx = ToolContext::make(root);
    const ToolOutcome ok = run_builtin_tool("skill", Json{{"skill", "demo"}}, ctx);
    const ToolOutcome path = run_builtin_tool("skill", Json{{"skill", "../demo"}}, ctx);
    // Read after both calls, so a count of 1 means the refused "../demo" was not counted.
    const Json usage = Json::parse(test::read_file_or_empty(root / "app-data" / "skill_usage.json"));
    return std::string(ok.is_error ? "E" : "-") + (path.no_terminal_remark ? "R" : "-") + usage["demo"]["n"].dump() +
           "|" + ok.text;
  });
  EXPECT_EQ(got, "-R1|<skill name=\"demo\">\n步骤\n</skill>\n\n（上面的做法已经完整读进来了，照着做即可。这个技能自己的文件都在 " +
                     (root / "claude-home" / "skills" / "demo").string() + " 下，需要别的附件时用 read 带完整路径去读。）");
}

}  // namespace
}  // namespace velmo
