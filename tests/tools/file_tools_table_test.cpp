// The file tools, the todo tool and the environment report through the executor's entry point, as
// tables over small fixture trees: links leading out, skipped folder names, the grep size limit and
// line cuts, line endings in edits, repeated passages, the declared scope, and the report's lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/build_info.h"
#include "core/data_root.h"
#include "core/path_guard.h"
#include "support/test_env.h"
#include "text_literals.h"
#include "tools/env_info.h"
#include "tools/executor.h"
#include "tools/file_tools.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// A throwaway folder plus the context the tools run in. dir must stay declared ahead of ctx,
// because members are initialised in declaration order and ctx is built from dir.
struct Tree {
  fs::path dir = test::fresh_dir("tree");
  ToolContext ctx = ToolContext::make(dir, "k-table");
  fs::path put(const std::string& rel, const std::string& bytes) {
    test::write_file(dir / rel, bytes);
    return dir / rel;
  }
  ToolOutcome run(const std::string& tool, const Json& input) { return run_builtin_tool(tool, input, ctx); }
  // Joins the names as text and resolves nothing: at("escape/secret.txt") keeps the link's own
  // name, which is the form the refusal messages print.
  std::string at(const std::string& rel) const { return (dir / rel).string(); }
};

// One call and its expected outcome. Rows are brace-initialised by position, so the field order
// matters. Three values mean plain success, a single trailing true means an error, "true, true" a
// refused path, and "false, true" a question put to the user instead of a change.
struct Row {
  std::string tool;
  Json input;
  std::string want;
  bool is_error = false;
  bool skipped = false;
};

// Runs the rows in order on one tree, so a row sees the files and the plan that earlier rows left
// behind. EXPECT rather than ASSERT lets the remaining rows run after a mismatch, but a failed
// edit can then make later rows fail as well; look at the first failure.
void check_rows(Tree& t, const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    const ToolOutcome o = t.run(r.tool, r.input);
    EXPECT_EQ(o.text, r.want) << r.tool << " " << r.input.dump();
    EXPECT_EQ(o.is_error, r.is_error) << r.tool << " " << r.input.dump();
    EXPECT_EQ(o.skipped, r.skipped) << r.tool << " " << r.input.dump();
  }
}

// candidate is the path after ".." has been resolved, not the text the caller passed in:
// "../<folder>/secret.txt" is reported as the full path of that file. work is the tree's folder.
std::string read_only_refusal(const std::string& candidate, const std::string& work) {
  return "路径越界：" + candidate + " 不在工作目录 " + work +
         " 内，也不在技能目录、全局规则文件、或「允许额外目录」里。只读工具只允许这几处。\n"
         "正确做法：说清楚这个目录没被放行，请用户去设置页 →「允许额外目录」加那个根。不要改用 bash cat / python 去读 —— 那是绕过，不是解决。";
}

std::string link_refusal(const std::string& path) { return "路径越界：" + path + " 经符号链接/junction 指向工作目录外。"; }

using test::repeat;

// ---------------------------------------------------------------- paths and links

TEST(FileToolsTable, LinksLeadingOutAreRefusedByEveryToolAndNeverWalked) {
  // The tree and the outside folder are expected to be siblings, since a row below reaches the
  // second as "../" plus its folder name.
  Tree t;
  const fs::path outside = test::fresh_dir("outside");
  test::write_file(outside / "secret.txt", "secret alpha\n");
  t.put("a.txt", "alpha\n");
  t.put("src/b.txt", "beta\n");
  fs::create_directory_symlink(outside, t.dir / "escape");               // a folder link leading out
  fs::create_symlink(outside / "secret.txt", t.dir / "src" / "link.txt");  // a file link leading out
  fs::create_directory_symlink(t.dir / "src", t.dir / "inner");          // a link that stays inside
  // The same refusal is expected from read and edit, so it is built once. It names the path
  // through the link and does not reveal where the link leads.
  const std::string d = t.dir.string();
  const std::string escaped = link_refusal(t.at("escape/secret.txt"));

  // The last two rows count what a walk reaches. Of the three links, "inner" points back into the
  // tree; if it were followed, src/b.txt would be listed a second time as inner/b.txt, and the
  // totals of 2 files would be wrong.
  check_rows(t, {
      {"read", {{"path", "./src/../a.txt"}}, "     1\talpha\n"},
      {"read", {{"path", "  a.txt\u3000"}}, "     1\talpha\n"},  // trimmed in the Unicode sense
      {"read", {{"path", "../" + outside.filename().string() + "/secret.txt"}},
       read_only_refusal((outside / "secret.txt").string(), d), true, true},
      {"read", {{"path", "escape/secret.txt"}}, escaped, true, true},
      {"read", {{"path", "src/link.txt"}}, link_refusal(t.at("src/link.txt")), true, true},
      {"write", {{"path", "escape/new.txt"}, {"content", "x"}}, link_refusal(t.at("escape/new.txt")), true, true},
      {"edit", {{"path", "escape/secret.txt"}, {"old_string", "secret"}, {"new_string", "open"}}, escaped, true, true},
      // The search tools refuse too, but as a plain error.
      {"glob", {{"pattern", "*"}, {"path", "escape"}}, link_refusal(t.at("escape")), true, false},
      {"grep", {{"pattern", "alpha"}, {"path", "escape"}}, link_refusal(t.at("escape")), true, false},
      // A walk passes over every link, whatever it names.
      {"glob", {{"pattern", "**"}}, "匹配到 2 个文件：\na.txt\nsrc/b.txt\n"},
      {"grep", {{"pattern", "alpha"}}, "a.txt:1:alpha\n\n共 1 条（扫了 2 个文本文件）"},
  });
  // The messages alone would not show that nothing went through the link, so the target folder is
  // inspected too: no new file, and the old one unchanged by the refused edit.
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_EQ(test::read_file_or_empty(outside / "secret.txt"), "secret alpha\n");

  // A path that leaves by ".." is refused under a different message from one that leaves by a
  // link. Just the start of the text is compared, up to the working folder's name.
  const ToolOutcome out = t.run("write", {{"path", "../x.txt"}, {"content", "x"}});
  EXPECT_TRUE(out.is_error && out.skipped);
  EXPECT_TRUE(out.text.starts_with("路径越界：" + (t.dir.parent_path() / "x.txt").string() + " 不在工作目录 " + d + " 内"))
      << out.text;
  EXPECT_FALSE(fs::exists(t.dir.parent_path() / "x.txt"));
}

TEST(FileToolsTable, AnExtraRootIsReadableAndSearchedWithFullPaths) {
  const fs::path root = test::fresh_dir("root");
  const fs::path extra = test::fresh_dir("extra");
  // The data root and the extra roots belong to the whole process, so they are set in a child and
  // the other tests don't see them. What comes back is one string, hence the "|" between the four
  // results.
  const std::string got = test::run_in_child([&] {
    if (!set_data_root(root)) return std::string("data root already fixed");
    refresh_extra_roots(std::vector<std::string>{extra.string()});
    Tree t;
    test::write_file(extra / "lib" / "m.rs", "fn m() {}\n");
    std::string out;
    // A relative path climbing out of the working folder. It is accepted because the place it
    // resolves to lies under the extra root, not because of how it is spelled.
    const std::string rel = "../" + extra.filename().string() + "/lib/m.rs";
    out += t.run("read", {{"path", rel}}).text + "|";
    out += t.run("glob", {{"pattern", "*.rs"}, {"path", extra.string()}}).text + "|";
    out += t.run("grep", {{"pattern", "fn"}, {"path", extra.string()}}).text + "|";
    // The extra root can be written as well as read. "m()" and "n()" have the same length, so the
    // file stays at the 10 bytes of "fn m() {}\n".
    out += t.run("edit", {{"path", rel}, {"old_string", "m()"}, {"new_string", "n()"}}).text;
    return out;
  });
  // Files under the extra root are not below the working folder, so glob and grep are expected to
  // print their full path where they would otherwise print a relative one.
  const std::string m = (extra / "lib" / "m.rs").string();
  EXPECT_EQ(got, "     1\tfn m() {}\n|匹配到 1 个文件：\n" + m + "\n|" + m + ":1:fn m() {}\n\n共 1 条（扫了 1 个文本文件）|已替换 1 处（起始第 1 行），只动了这一处。文件现在 10 字节。");
}

// ---------------------------------------------------------------- walk

TEST(FileToolsTable, SkippedFolderNamesInAnyCaseAndTheirLookalikes) {
  Tree t;
  // Eleven names that a walk skips, two of them below src, followed by four that merely contain or
  // extend such a name. A skipped name has to match the whole folder name, ignoring case, so
  // "build2" and "src/targets" are still walked.
  for (const char* folder : {".GIT", "BUILD", "Dist", "__PYCACHE__", ".Velmo_tmp", "pods", "VENV", ".Cache", "Env",
                             "src/Target", "src/deep/NODE_MODULES", "build2", "env.d", "my_target", "src/targets"})
    t.put(std::string(folder) + "/f.txt", "needle\n");
  t.put("ok.txt", "needle\n");
  const std::string listed = "build2/f.txt\nenv.d/f.txt\nmy_target/f.txt\nok.txt\nsrc/targets/f.txt\n";
  // A pattern without a slash is matched against the file name at any depth, so "f.txt" finds four
  // files and leaves out ok.txt. The grep with max_results 2 stops at its second hit, which is why
  // it reports 2 files scanned although 5 could be.
  check_rows(t, {
      {"glob", {{"pattern", "**"}}, "匹配到 5 个文件：\n" + listed},
      {"glob", {{"pattern", "f.txt"}}, "匹配到 4 个文件：\nbuild2/f.txt\nenv.d/f.txt\nmy_target/f.txt\nsrc/targets/f.txt\n"},
      {"grep", {{"pattern", "needle"}, {"max_results", 2}},
       "（结果过多，只显示前 2 条，可用 glob 参数缩小范围）\nbuild2/f.txt:1:needle\nenv.d/f.txt:1:needle\n\n共 2 条（扫了 2 个文本文件）"},
      {"grep", {{"pattern", "absent"}}, "没有匹配（在 5 个文本文件里搜了 absent）"},
      // A skipped name as the base itself is walked: only the entries met below it are judged.
      {"glob", {{"pattern", "*"}, {"path", "BUILD"}}, "匹配到 1 个文件：\nBUILD/f.txt\n"},
      {"grep", {{"pattern", "needle"}, {"path", "src/Target"}}, "src/Target/f.txt:1:needle\n\n共 1 条（扫了 1 个文本文件）"},
  });
}

TEST(FileToolsTable, GlobDialectThroughTheTool) {
  Tree t;
  // The names are chosen so that a richer dialect would give a different answer. Read as a
  // character class, "[ab].txt" would list a.txt and b.txt; with "+" left unescaped in a regular
  // expression, "a+b.txt" would match aab.txt.
  for (const char* f : {"[ab].txt", "a.txt", "b.txt", "{a,b}.txt", "a+b.txt", "aab.txt", "x/y/z.md", "Q.MD"}) t.put(f, "");
  const std::string d = t.dir.string();
  check_rows(t, {
      {"glob", {{"pattern", "[ab].txt"}}, "匹配到 1 个文件：\n[ab].txt\n"},
      {"glob", {{"pattern", "{a,b}.txt"}}, "匹配到 1 个文件：\n{a,b}.txt\n"},
      {"glob", {{"pattern", "a+b.txt"}}, "匹配到 1 个文件：\na+b.txt\n"},
      {"glob", {{"pattern", "?.txt"}}, "匹配到 2 个文件：\na.txt\nb.txt\n"},
      {"glob", {{"pattern", "**"}}, "匹配到 8 个文件：\nQ.MD\n[ab].txt\na+b.txt\na.txt\naab.txt\nb.txt\nx/y/z.md\n{a,b}.txt\n"},
      {"glob", {{"pattern", "x/**"}}, "匹配到 1 个文件：\nx/y/z.md\n"},
      {"glob", {{"pattern", "*.md"}}, "匹配到 1 个文件：\nx/y/z.md\n"},  // by name, case-sensitive
      {"glob", {{"pattern", "x/*.md"}}, "没有匹配 x/*.md 的文件（在 " + d + " 下扫了 8 个文件）。"},
      {"glob", {{"pattern", "*.md"}, {"path", "a.txt"}}, "没有匹配 *.md 的文件（在 " + d + "/a.txt 下扫了 1 个文件）。"},
  });
}

// ---------------------------------------------------------------- grep

TEST(FileToolsTable, GrepSizeLimitCutsAndTrailingWhiteSpace) {
  Tree t;
  // Exactly 2 MiB is searched; one byte more is skipped for size.
  t.put("exact.txt", std::string(2097152 - 7, 'z') + "needle\n");
  // The 7 taken off is the length of "needle\n", so the two files come to 2097152 and 2097153
  // bytes, one on each side of the limit.
  t.put("over.txt", std::string(2097153 - 7, 'z') + "needle\n");
  // The shown line is cut by characters, not bytes: 240 of these characters are 720 bytes. The
  // match lies behind the cut, so the line is reported without the word that was found.
  t.put("cjk.txt", repeat("中", 300) + "needle\n");
  // Here the cut falls inside the match: 239 letters plus the "n" of "needle" make the 240
  // characters that are kept.
  t.put("edge.txt", std::string(239, 'a') + "needle\n");
  // Trailing white space is dropped from a shown line, including the tab, the full-width space
  // U+3000 and the carriage return, while the two leading spaces stay.
  t.put("ws.txt", "  needle\t\u3000 \r\nneedle at end\n");
  check_rows(t, {
      {"grep", {{"pattern", "needle"}, {"glob", "exact.txt"}},
       "exact.txt:1:" + std::string(240, 'z') + "\n\n共 1 条（扫了 1 个文本文件）"},
      {"grep", {{"pattern", "needle"}, {"glob", "over.txt"}}, "没有匹配（在 0 个文本文件里搜了 needle）。跳过了 1 个超过 2MB 的文件"},
      {"grep", {{"pattern", "needle"}, {"glob", "cjk.txt"}}, "cjk.txt:1:" + repeat("中", 240) + "\n\n共 1 条（扫了 1 个文本文件）"},
      {"grep", {{"pattern", "needle"}, {"glob", "edge.txt"}},
       "edge.txt:1:" + std::string(239, 'a') + "n\n\n共 1 条（扫了 1 个文本文件）"},
      {"grep", {{"pattern", "needle"}, {"glob", "ws.txt"}},
       "ws.txt:1:  needle\nws.txt:2:needle at end\n\n共 2 条（扫了 1 个文本文件）"},
      // A hit elsewhere: the size skip is not reported.
      {"grep", {{"pattern", "at end"}}, "ws.txt:2:needle at end\n\n共 1 条（扫了 4 个文本文件）"},
      {"grep", {{"pattern", "absent"}}, "没有匹配（在 4 个文本文件里搜了 absent）。跳过了 1 个超过 2MB 的文件"},
  });
}

TEST(FileToolsTable, GrepMatchesLineByLineWhateverTheExpression) {
  Tree t;
  t.put("f.txt", "a\nb1\naxb\n\nb2\n");
  t.put("g.txt", "\xD6\xBB\xD3\xD0\xD6\xD0\xCE\xC4\n");  // "只有中文" in GBK
  // Builds the expected text for a search of one file. n is given by hand and must equal the
  // number of lines listed.
  auto hits = [](const std::string& lines, int n) {
    return lines + "\n\n共 " + std::to_string(n) + " 条（扫了 1 个文本文件）";
  };
  check_rows(t, {
      {"grep", {{"pattern", "\\Ab"}, {"path", "f.txt"}}, hits("f.txt:2:b1\nf.txt:5:b2", 2)},
      {"grep", {{"pattern", "(?-m)^b"}, {"path", "f.txt"}}, hits("f.txt:2:b1\nf.txt:5:b2", 2)},
      {"grep", {{"pattern", "\\d\\z"}, {"path", "f.txt"}}, hits("f.txt:2:b1\nf.txt:5:b2", 2)},
      {"grep", {{"pattern", "a\\Cb"}, {"path", "f.txt"}}, hits("f.txt:3:axb", 1)},  // never across a line break
      {"grep", {{"pattern", "a\\sb"}, {"path", "f.txt"}}, "没有匹配（在 1 个文本文件里搜了 a\\sb）"},
      {"grep", {{"pattern", "a[^z]b"}, {"path", "f.txt"}}, hits("f.txt:3:axb", 1)},
      {"grep", {{"pattern", "^"}, {"path", "f.txt"}}, hits("f.txt:1:a\nf.txt:2:b1\nf.txt:3:axb\nf.txt:4:\nf.txt:5:b2", 5)},
      {"grep", {{"pattern", "^$"}, {"path", "f.txt"}}, hits("f.txt:4:", 1)},
      {"grep", {{"pattern", "中文"}, {"path", "g.txt"}}, hits("g.txt:1:只有中文", 1)},
  });
}

// A file of nothing but a UTF-8 byte-order mark is empty text: every pattern finds in it what it
// finds in an empty file, and the mark itself is never found.
TEST(FileToolsTable, GrepTakesAFileOfOnlyAByteOrderMarkAsEmptyText) {
  Tree t;
  t.put("bom.txt", "\xEF\xBB\xBF");
  t.put("empty.txt", "");
  // The expected text is not written out here; the mark-only file is held to whatever the empty
  // file gives. The last pattern is the mark itself.
  for (const char* pattern : {"^", "^$", ".", "\uFEFF"}) {
    const auto on = [&](const std::string& file) {
      std::string text = t.run("grep", {{"pattern", pattern}, {"path", file}}).text;
      // The message may name the file, and the two names differ, so the name is replaced before
      // comparing. The loop ends because "FILE" contains neither name.
      for (size_t at; (at = text.find(file)) != std::string::npos;) text.replace(at, file.size(), "FILE");
      return text;
    };
    EXPECT_EQ(on("bom.txt"), on("empty.txt")) << pattern;
  }
  // Pins the actual text for one case, since the comparison above would also pass if both files
  // gave the same wrong answer. The empty file still counts as one text file searched.
  check_rows(t, {{"grep", {{"pattern", "\uFEFF"}, {"path", "bom.txt"}}, "没有匹配（在 1 个文本文件里搜了 \uFEFF）"}});
}

TEST(FileToolsTable, SearchesPassOverNamedPipesWithoutBlocking) {
  Tree t;
  t.put("a.txt", "needle\n");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a search
  // that opened it would hang the test instead of failing it. Without the pipe the rows would
  // prove nothing, hence ASSERT.
  ASSERT_EQ(::mkfifo((t.dir / "pipe").c_str(), 0600), 0);
  check_rows(t, {
      {"grep", {{"pattern", "needle"}}, "a.txt:1:needle\n\n共 1 条（扫了 1 个文本文件）"},
      {"read", {{"path", "pipe"}}, "这不是普通文件，不能读。", true},
  });
}

// ---------------------------------------------------------------- read

TEST(FileToolsTable, ReadWindowsLineEndsAndWideNumbers) {
  Tree t;
  t.put("cr.txt", "a\r\nb\r");  // a lone "\r" at the end stays in its line
  t.put("mid.txt", "x\ry\n");
  t.put("bom.txt", "\xEF\xBB\xBFhead\n\xEF\xBB\xBF\xFFtail");
  // 999999 empty lines and then "last", a million lines in all. The number column is six wide and
  // is exceeded, not truncated: 999999 just fits and 1000000 takes seven places.
  std::string million(999999, '\n');
  million += "last\n";
  t.put("million.txt", million);
  // The window expected when neither offset nor limit is usable: 2000 lines of 8 bytes each, then
  // a blank line and the footer. At about 16 KB it comes through the executor unshortened.
  std::string default_window;
  for (int i = 1; i <= 2000; ++i) default_window += fmt::format("{:>6}\t\n", i);
  default_window += "\n…（文件共 1000000 行，本次显示 1-2000；要接着读请把 offset 设为 2001）\n";
  // A window that reaches the last line has no footer, as with offset 999999 and limit 2. A
  // negative offset is raised to 1, whereas one past the end is an error that gives the real line
  // count.
  check_rows(t, {
      {"read", {{"path", "cr.txt"}}, "     1\ta\n     2\tb\r\n"},
      {"read", {{"path", "mid.txt"}}, "     1\tx\ry\n"},
      {"read", {{"path", "bom.txt"}}, "     1\thead\n     2\t\uFEFF\uFFFDtail\n"},
      {"read", {{"path", "million.txt"}, {"offset", 999999}, {"limit", 2}}, "999999\t\n1000000\tlast\n"},
      {"read", {{"path", "million.txt"}, {"offset", 1000001}}, "offset 1000001 超出文件范围（" + t.at("million.txt") + " 共 1000000 行）",
       true},
      {"read", {{"path", "million.txt"}, {"offset", -5}, {"limit", 1}},
       "     1\t\n\n…（文件共 1000000 行，本次显示 1-1；要接着读请把 offset 设为 2）\n"},
      // A number given as text, or with an exponent, counts as absent.
      {"read", {{"path", "million.txt"}, {"offset", "999999"}, {"limit", 1e3}}, default_window},
  });
}

TEST(FileToolsTable, ReadWindowIsCappedAt5000Lines) {
  Tree t;
  std::string text;
  for (int i = 1; i <= 6000; ++i) text += std::to_string(i) + "\n";
  t.put("six.txt", text);
  // Called directly, because the executor would take out the middle of a result this long. The
  // limit of 9000 is lowered to 5000.
  const ToolOutcome o = tool_read(t.ctx, {{"path", "six.txt"}, {"limit", 9000}});
  EXPECT_NE(o.text.find("  5000\t5000\n\n…（文件共 6000 行，本次显示 1-5000；要接着读请把 offset 设为 5001）\n"), std::string::npos);
  EXPECT_EQ(o.text.find("5001\t"), std::string::npos);
  // Through the executor the long window is shortened, and the footer survives in the tail.
  const fs::path root = test::fresh_dir("root");
  const std::string tail = test::run_in_child([&] {
    if (!set_data_root(root)) return std::string("data root already fixed");
    const std::string text = t.run("read", {{"path", "six.txt"}, {"offset", 1001}}).text;
    // The search starts at size() - 2 to step over the closing newline. It therefore finds the
    // newline before the footer, and the piece returned begins with it.
    return std::string(text.find("全文已存到 ") != std::string::npos ? "spilled|" : "whole|") +
           text.substr(text.rfind("\n", text.size() - 2));
  });
  EXPECT_EQ(tail, "spilled|\n…（文件共 6000 行，本次显示 1001-3000；要接着读请把 offset 设为 3001）\n");
}

// The read tool itself, before the executor shortens long results to their head and tail.
TEST(FileToolsTable, ReadKeepsOnlyWhatCanBeShown) {
  Tree t;
  // 300 * 1024 is the 307200 the message reports; the "\r\n" after the line is not counted in it.
  const std::string long_ascii(300 * 1024, 'a');
  t.put("long.txt", long_ascii + "\r\nnext\n");
  // A line of exactly the limit is shown whole and without a note; the note starts at one byte
  // more.
  t.put("edge.txt", std::string(kReadLineKeepBytes, 'b'));
  // The limit of 131072 bytes is not a multiple of 3. 43690 whole characters take 131070 bytes, so
  // the cut moves back two bytes rather than splitting a character, and the message gives the
  // smaller figure.
  std::string wide;
  for (int i = 0; i < 50000; ++i) wide += "中";  // 150000 bytes; the cut falls inside a character
  t.put("wide.txt", wide);
  // Five lines of 100 KiB, each below the limit for one line but too much together, so whole lines
  // have to be left out of the middle. A different letter per line shows which ones survived.
  std::string five;
  for (char c : std::string("vwxyz")) {
    five.append(100 * 1024, c);
    five += '\n';
  }
  t.put("five.txt", five);
  const auto numbered = [](int n, const std::string& text) { return fmt::format("{:>6}\t{}\n", n, text); };
  t.put("middle.txt", "a\n" + std::string(200 * 1024, 'm') + "\r\nc");
  const struct {
    Json input;
    std::string want;
  } rows[] = {
      {{{"path", "long.txt"}}, fmt::format("{:>6}\t{}…（这一行有 307200 字节，太长，只显示了开头 131072 字节）\n", 1,
                               long_ascii.substr(0, kReadLineKeepBytes)) +
                       numbered(2, "next")},
      {{{"path", "edge.txt"}}, numbered(1, std::string(kReadLineKeepBytes, 'b'))},
      {{{"path", "wide.txt"}},
       fmt::format("{:>6}\t{}…（这一行有 150000 字节，太长，只显示了开头 131070 字节）\n", 1, wide.substr(0, 131070))},
      // Two lines fill the kept start, the kept end holds the last two; the one between is left out.
      {{{"path", "five.txt"}}, numbered(1, std::string(100 * 1024, 'v')) + numbered(2, std::string(100 * 1024, 'w')) +
                       "…（中间 1 行太长没有留下；要看的话用 offset/limit 分段读）\n" +
                       numbered(4, std::string(100 * 1024, 'y')) + numbered(5, std::string(100 * 1024, 'z'))},
      // A window that starts after the first line, and one that starts at a cut line.
      {{{"path", "middle.txt"}, {"offset", 3}}, numbered(3, "c")},
      {{{"path", "middle.txt"}, {"offset", 2}, {"limit", 1}},
       fmt::format("{:>6}\t{}…（这一行有 204800 字节，太长，只显示了开头 131072 字节）\n", 2, std::string(kReadLineKeepBytes, 'm')) +
           "\n…（文件共 3 行，本次显示 2-2；要接着读请把 offset 设为 3）\n"},
      {{{"path", "middle.txt"}, {"offset", 2}},
       fmt::format("{:>6}\t{}…（这一行有 204800 字节，太长，只显示了开头 131072 字节）\n", 2, std::string(kReadLineKeepBytes, 'm')) +
           numbered(3, "c")},
  };
  for (const auto& r : rows) {
    const ToolOutcome o = tool_read(t.ctx, r.input);
    EXPECT_FALSE(o.is_error) << r.input.dump();
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not several hundred
    // kilobytes of text.
    EXPECT_TRUE(o.text == r.want) << r.input.dump() << ": " << o.text.size() << " bytes, want " << r.want.size();
  }
}

// ---------------------------------------------------------------- edit

TEST(FileToolsTable, EditLineEndsRepeatsAndOddInputs) {
  Tree t;
  const std::string d = t.dir.string();
  // The passage and its replacement are fitted to the file's line ends. "1\n2\n3" is written with
  // "\r\n", and with the file's own last line end that makes 3 * 3 = 9 bytes.
  t.put("crlf.txt", "one\r\ntwo\r\n");
  t.put("lonecr.txt", "a\rb\r\nc");
  t.put("same-line.txt", "foo foo\nbar\nfoo\n");
  t.put("bom.txt", "\xEF\xBB\xBFhello\n");
  // The length is given because the text contains a zero byte, at which a plain C string would
  // end.
  t.put("bin.dat", std::string("ab\0cd", 5));
  // Leaving out new_string means deletion: 14 bytes less the 5 of " drop" leaves 9.
  t.put("del.txt", "keep drop keep");
  // A passage of nothing but white space is a valid old_string. A path of one space is not; it is
  // trimmed away and reported as missing.
  t.put("flag.txt", "x x");
  t.put("folder/inner.txt", "");
  // The line list has one entry per occurrence, so two on the same line give "1、1、3".
  const std::string many = "这段原文在 " + d + "/same-line.txt 里出现了 3 次（第 1、1、3 行）。为了不改错地方，请把 old_string 前后多带几行，定位到唯一一处；如果确实全都要改，把 replace_all 设成 true。";
  // The order matters for same-line.txt: the first two edits must leave it alone so that the third
  // can still find all 3 occurrences. The text "true" does not count as replace_all. In the
  // not-found message the passage is cut to 120 characters, not bytes.
  check_rows(t, {
      {"edit", {{"path", "crlf.txt"}, {"old_string", "one\r\ntwo"}, {"new_string", "1\n2\n3"}},
       "已替换 1 处（起始第 1 行），只动了这一处。文件现在 9 字节。"},
      {"edit", {{"path", "lonecr.txt"}, {"old_string", "c"}, {"new_string", "d\ne"}},
       "已替换 1 处（起始第 2 行），只动了这一处。文件现在 9 字节。"},
      {"edit", {{"path", "same-line.txt"}, {"old_string", "foo"}, {"new_string", "baz"}}, many, true},
      {"edit", {{"path", "same-line.txt"}, {"old_string", "foo"}, {"new_string", "baz"}, {"replace_all", "true"}}, many, true},
      {"edit", {{"path", "same-line.txt"}, {"old_string", "foo"}, {"new_string", "baz"}, {"replace_all", true}},
       "已替换 3 处（起始第 1 行）。文件现在 16 字节。"},
      {"edit", {{"path", "bom.txt"}, {"old_string", "hello"}, {"new_string", "hi"}},
       "已替换 1 处（起始第 1 行），只动了这一处。文件现在 6 字节。"},
      {"edit", {{"path", "del.txt"}, {"old_string", " drop"}}, "已替换 1 处（起始第 1 行），只动了这一处。文件现在 9 字节。"},
      {"edit", {{"path", "flag.txt"}, {"old_string", " "}, {"new_string", "\t"}}, "已替换 1 处（起始第 1 行），只动了这一处。文件现在 3 字节。"},
      {"edit", {{"path", "bin.dat"}, {"old_string", "ab"}, {"new_string", "xy"}}, d + "/bin.dat 是二进制文件，改不了。", true},
      {"edit", {{"path", "folder"}, {"old_string", "a"}, {"new_string", "b"}},
       d + "/folder 不是文件（不存在或者是目录）。写新文件请用 write。", true},
      {"edit", {{"path", "bom.txt"}, {"old_string", repeat("中", 130)}, {"new_string", ""}},
       "在 " + d + "/bom.txt 里没找到这段原文。请重新 read 一遍确认 —— 注意缩进、空行、以及标点都要逐字一致（常见原因：把全角空格当成半角、行尾多了空格）。\n你给的原文前 120 字符：" +
           repeat("中", 120),
       true},
      {"edit", {{"path", " "}, {"old_string", "a"}}, "缺少参数 path", true},
      {"edit", {{"path", "del.txt"}, {"old_string", 5}}, "缺少参数 old_string（不能是空字符串）", true},
  });
  // Reads the files back, since the messages give no more than sizes. The byte-order mark has
  // survived the edit of bom.txt, and the binary file is untouched.
  EXPECT_EQ(test::read_file_or_empty(t.dir / "crlf.txt"), "1\r\n2\r\n3\r\n");
  EXPECT_EQ(test::read_file_or_empty(t.dir / "lonecr.txt"), "a\rb\r\nd\r\ne");
  EXPECT_EQ(test::read_file_or_empty(t.dir / "same-line.txt"), "baz baz\nbar\nbaz\n");
  EXPECT_EQ(test::read_file_or_empty(t.dir / "bom.txt"), "\xEF\xBB\xBFhi\n");
  EXPECT_EQ(test::read_file_or_empty(t.dir / "del.txt"), "keep keep");
  EXPECT_EQ(test::read_file_or_empty(t.dir / "bin.dat"), std::string("ab\0cd", 5));
}

// ---------------------------------------------------------------- scope and todo

TEST(FileToolsTable, TheScopeQuestionCreatesAndChangesNothing) {
  Tree t;
  t.put("README.md", "old readme\n");
  t.put("src/a.txt", "old a\n");
  auto question = [&](const std::string& rel) {
    return "这一步要改 `" + t.at(rel) + "`，但它不在你这次声明的工作范围里。要我做吗？";
  };
  // The 7 is not a string and is dropped, which leaves src as the whole declared scope.
  t.run("todo", {{"action", "scope"}, {"paths", {"src", 7}}});
  // The path is normalised before it is compared with the scope, so "src/../README.md" is judged
  // as README.md and doesn't pass for starting with src. The question is no error, but skipped is
  // set because nothing was done.
  check_rows(t, {
      {"write", {{"path", "docs/new/x.md"}, {"content", "x"}}, question("docs/new/x.md"), false, true},
      {"edit", {{"path", "README.md"}, {"old_string", "old"}, {"new_string", "new"}}, question("README.md"), false, true},
      {"edit", {{"path", "src/../README.md"}, {"old_string", "old"}, {"new_string", "new"}}, question("README.md"), false, true},
      {"edit", {{"path", "src/a.txt"}, {"old_string", "old"}, {"new_string", "new"}},
       "已替换 1 处（起始第 1 行），只动了这一处。文件现在 6 字节。"},
      // The refusals that come before the scope check still come first.
      {"edit", {{"path", "README.md"}, {"old_string", "same"}, {"new_string", "same"}}, "old_string 和 new_string 一模一样，没必要改。", true},
  });
  // An empty write would wipe the file if it got through. The question is returned in note as well
  // as in text.
  const ToolOutcome q = t.run("write", {{"path", "README.md"}, {"content", ""}});
  EXPECT_EQ(q.note, q.text);
  EXPECT_TRUE(q.images.empty());
  // The question comes before the parent folders are made; otherwise docs/new would be left behind
  // by a write that did not happen.
  EXPECT_FALSE(fs::exists(t.dir / "docs"));
  EXPECT_EQ(test::read_file_or_empty(t.dir / "README.md"), "old readme\n");
}

TEST(FileToolsTable, ScopeWithoutPathsIsTheWorkspaceAndExtraRootsAndOutlivesReset) {
  const fs::path root = test::fresh_dir("root");
  const fs::path extra = test::fresh_dir("extra");
  const std::string got = test::run_in_child([&] {
    if (!set_data_root(root)) return std::string("data root already fixed");
    refresh_extra_roots(std::vector<std::string>{extra.string()});
    fs::create_directories(workspace_dir());
    Tree t;  // a working folder outside the workspace folder
    std::string out;
    // One letter per outcome: R refused, Q asked because the target is outside the scope, E
    // another error, W written.
    auto mark = [&](const ToolOutcome& o) {
      out += o.skipped && o.is_error ? "R" : o.skipped ? "Q" : o.is_error ? "E" : "W";
    };
    mark(t.run("write", {{"path", "a.txt"}, {"content", "1"}}));
    t.run("todo", {{"action", "scope"}, {"paths", "src"}});  // not an array: no paths given
    mark(t.run("write", {{"path", "a.txt"}, {"content", "2"}}));
    mark(t.run("write", {{"path", (extra / "e.txt").string()}, {"content", "4"}}));
    // Asks the scope check directly, so nothing has to be written into the workspace folder.
    out += in_declared_scope(*t.ctx.state, workspace_dir() / "w.txt") ? "Y" : "N";
    // Reset clears the plan but not the scope, so the next write to a.txt is asked about again, as
    // it was before the reset.
    t.run("todo", {{"action", "reset"}});
    mark(t.run("write", {{"path", "a.txt"}, {"content", "5"}}));
    // Another session has its own scope.
    ToolContext other = ToolContext::make(t.dir, "k-other");
    mark(run_builtin_tool("write", {{"path", "a.txt"}, {"content", "6"}}, other));
    return out + test::read_file_or_empty(t.dir / "a.txt");
  });
  // In order: written before a scope exists, asked, written in the extra root, in scope, asked
  // after the reset, written by the other session. The final 6 is the content of a.txt, from the
  // last write that went through.
  EXPECT_EQ(got, "WQWYQW6");
}

TEST(FileToolsTable, TodoPlanEdges) {
  Tree t;
  const std::string empty = "清单是空的。先用 action=\"set\" 把这次的步骤列出来（3–6 条）。";
  const std::string plan = "当前清单：\n1. [ ] 读代码\n2. [ ] 改\n";
  // The rows build on one plan. A failed set leaves the old plan standing, and an unknown action
  // such as "SET" just lists it. Marking step 2 done twice changes nothing more, an empty parked
  // text is still recorded, and a new set replaces the steps but keeps what was parked.
  check_rows(t, {
      {"todo", Json::object(), empty},
      {"todo", {{"action", "set"}, {"items", {"读代码", "改"}}}, plan},
      {"todo", {{"action", "set"}, {"items", Json::array()}}, "set 需要 items（字符串数组）", true},
      {"todo", {{"action", "set"}, {"items", "读代码"}}, "set 需要 items（字符串数组）", true},
      {"todo", {{"action", "set"}}, "set 需要 items（字符串数组）", true},
      {"todo", {{"action", "SET"}, {"items", {"x"}}}, plan},  // exact, case-sensitive
      {"todo", {{"action", "done"}, {"index", 2}}, "当前清单：\n1. [ ] 读代码\n2. [x] 改\n"},
      {"todo", {{"action", "done"}, {"index", 2}}, "当前清单：\n1. [ ] 读代码\n2. [x] 改\n"},
      {"todo", {{"action", "park"}, {"text", ""}}, "当前清单：\n1. [ ] 读代码\n2. [x] 改\n\n范围外、这次不做的（parking lot）：\n  - 1. \n这些**只记账**，不要顺手去做；交付时列给主人。\n"},
      {"todo", {{"action", "set"}, {"items", {"新计划"}}},
       "当前清单：\n1. [ ] 新计划\n\n范围外、这次不做的（parking lot）：\n  - 1. \n这些**只记账**，不要顺手去做；交付时列给主人。\n"},
      {"todo", "list", "当前清单：\n1. [ ] 新计划\n\n范围外、这次不做的（parking lot）：\n  - 1. \n这些**只记账**，不要顺手去做；交付时列给主人。\n"},
  });
  // A bare context without session state answers too.
  ToolContext bare;
  EXPECT_EQ(run_builtin_tool("todo", {{"action", "list"}}, bare).text, empty);
}

// ---------------------------------------------------------------- environment report

// The two fixed blocks, typed out on their own.
const std::string kHeavy =
    "\n⚠️ 大坑目录（别在这里跑 find / ls -R，会有几十万文件、几十秒超时）：\n- <数据根>/webview2（浏览器缓存）\n"
    "- <数据根>/logs（会话日志，单个文件可达几十 MB）\n- <数据根>/checkpoints（改动快照）\n"
    "要看这几处，只列**顶层**：ls -la --time-style=+%m-%d_%H:%M <目录>\n";
const std::string kFacts =
    "\n其他事实：\n- bash 默认超时：普通命令 120s，构建类 300s（要更久就写 timeout_ms）\n"
    "- 只读工具只能看工作目录 + 技能目录 + 额外目录；别的路径会被拦\n"
    "- 你**没有跨会话记忆**：被问「你之前改了什么」就直接说不知道，别扫盘\n";

// Sets access and modification time to the same whole second. A failed ASSERT_EQ leaves just this
// function, so the caller carries on.
void set_mtime(const fs::path& p, time_t secs) {
  const struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0) << p;
}

TEST(EnvInfo, ReportLinesFromAFreshRootToAFullOne) {
  // size() counts UTF-8 bytes. A character lost or added in the typed-out blocks stops the test
  // here, where it is easier to see than in the long comparison at the end.
  ASSERT_EQ(kHeavy.size(), 334u);
  ASSERT_EQ(kFacts.size(), 296u);
  const fs::path root = test::fresh_dir("root");
  const fs::path e1 = test::fresh_dir("extra-one");
  const fs::path e2 = test::fresh_dir("extra-two");
  const std::string got = test::run_in_child([&] {
    if (!set_data_root(root)) return std::string("data root already fixed");
    refresh_extra_roots(std::vector<std::string>{});
    // The context's folder is the root itself, yet the report is expected to name its workspace
    // folder: that line comes from the data root and not from the context.
    auto ctx = ToolContext::make(root);
    std::string out = run_builtin_tool("env_info", Json::object(), ctx).text + "#";
    // Configuration and workspace present, rules file not yet; pictures allowed; two extra roots.
    test::write_file(app_data_dir() / "config.json", R"({"allow_image_edit":true})");
    fs::create_directories(workspace_dir());
    // The times are set after the files and folders are made, because creating or writing them
    // stamps the current time. Adding an entry to the workspace folder after this would change its
    // time again.
    set_mtime(app_data_dir() / "config.json", 1700000000);
    set_mtime(workspace_dir(), 1700000100);
    refresh_extra_roots(std::vector<std::string>{e1.string(), e2.string()});
    out += tool_env_info().text + "#";
    // All three; a configuration that is not JSON counts as pictures not allowed.
    test::write_file(claude_home_dir() / "VELMO.md", "rules");
    set_mtime(claude_home_dir() / "VELMO.md", 1600000000);
    test::write_file(app_data_dir() / "config.json", R"({"allow_image_edit":true)");
    // Rewriting the configuration gave it a new time, so the old one is put back.
    set_mtime(app_data_dir() / "config.json", 1700000000);
    out += tool_env_info().text;
    // The report must be plain text: neither error nor skipped, no pictures and no note.
    const ToolOutcome o = tool_env_info();
    if (o.is_error || o.skipped || !o.images.empty() || o.note.has_value()) out += "#bad shape";
    return out;
  });
  const std::string r = root.string();
  const std::string head = fmt::format("版本：{}（源码 {}，{}）\n数据根：{}\n工作目录（可写）：{}/workspace\n", app_version(),
                                       build_git_sha(), build_git_date(), r, r);
  // With nothing below it, this heading is how a fresh root ends. Places that don't exist yet are
  // left out of the list and not reported as missing.
  const std::string tail = kHeavy + kFacts + "\n最近改动（顶层 mtime）：\n";
  const std::string fresh = head + "额外可写目录：无（要加去设置页「允许额外目录」）\n允许改图：否（要改图先问主人）\n" + tail;
  const std::string two = head + "额外可写目录：" + e1.string() + "、" + e2.string() + "\n允许改图：是（主人授权过）\n" + tail + "- " +
                          r + "/app-data/config.json：1700000000\n- " + r + "/workspace：1700000100\n";
  const std::string all = head + "额外可写目录：" + e1.string() + "、" + e2.string() + "\n允许改图：否（要改图先问主人）\n" + tail +
                          "- " + r + "/claude-home/VELMO.md：1600000000\n- " + r + "/app-data/config.json：1700000000\n- " + r +
                          "/workspace：1700000100\n";
  // The three reports in the order they were taken: the bare root, then with configuration,
  // workspace and extra roots, then with the rules file added and the configuration broken.
  EXPECT_EQ(got, fresh + "#" + two + "#" + all);
}

}  // namespace
}  // namespace velmo
