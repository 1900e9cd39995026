#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/data_root.h"
#include "support/test_env.h"
#include "text_literals.h"
#include "tools/file_foundations.h"
#include "tools/file_tools.h"
#include "core/text_decode.h"
#include "tools/todo.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

using test::kGbk;

// A fresh folder with a session of its own. ctx is built from dir, so dir has to remain the first
// member.
struct Workspace {
  fs::path dir = test::fresh_dir("ws");
  ToolContext ctx = ToolContext::make(dir, "k1");
  fs::path put(const std::string& rel, const std::string& bytes) {
    test::write_file(dir / rel, bytes);
    return dir / rel;
  }
  // Takes the tool as a function pointer, so the executor's handling of results is bypassed and
  // long texts arrive whole. The context is passed as const; the session's plan and scope
  // nevertheless carry over from call to call.
  ToolOutcome run(ToolOutcome (*fn)(const ToolContext&, const Json&), Json input) { return fn(ctx, input); }
};

// Every line, the last included, ends in a newline, so numbered(2001) is a file of 2001 lines.
std::string numbered(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// ---------------------------------------------------------------- foundations

TEST(FileFoundations, SplitLinesAndGlobTables) {
  // A newline ends a line and does not open another: "a\n\n" is "a" and one empty line, "\n" is
  // one empty line, and empty text has none. A "\r" is removed only in front of a newline.
  struct {
    std::string text;
    std::vector<std::string> lines;
  } split[] = {{"a\r\nb\n", {"a", "b"}}, {"a\n\n", {"a", ""}}, {"\n", {""}}, {"", {}}, {"a\rb", {"a\rb"}}, {"x", {"x"}}};
  for (const auto& r : split) {
    auto got = split_lines(r.text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), r.lines) << r.text;
    // The count comes from a separate function, which must agree with the split on all of these
    // texts.
    EXPECT_EQ(count_lines(r.text), r.lines.size()) << r.text;
  }
  struct {
    std::string glob, re;
  } globs[] = {{"*.rs", "^[^/]*\\.rs$"},
               {"src/**/*.ts", "^src/(?:.*/)?[^/]*\\.ts$"},
               {"a?c", "^a[^/]c$"},
               {"**", "^.*$"},
               {"[ab].{x}", "^\\[ab\\]\\.\\{x\\}$"},
               {"中*", "^中[^/]*$"}};
  for (const auto& r : globs) EXPECT_EQ(glob_to_regex(r.glob), r.re) << r.glob;
}

TEST(FileFoundations, BinarySniffDecodingAndSkipNames) {
  // The check for a zero byte covers the first 8192 bytes. At index 8192 the zero lies just past
  // them and goes unnoticed; at index 8191 it is the last byte examined.
  std::string s(8192, 'a');
  s += '\0';  // byte 8193
  EXPECT_FALSE(looks_binary(s));
  s[8191] = '\0';
  EXPECT_TRUE(looks_binary(s));
  EXPECT_EQ(decode_ansi_text(kGbk), "中文测试\n");
  EXPECT_EQ(decode_ansi_text("\xEF\xBB\xBF\xD6\xD0"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // BOM: lossy UTF-8, never GBK
  EXPECT_EQ(decode_ansi_text("plain"), "plain");
  // Case is ignored, but the whole name has to match, so a trailing "2" is enough to make it an
  // ordinary folder.
  EXPECT_TRUE(is_skip_dir("Node_Modules"));
  EXPECT_FALSE(is_skip_dir("node_modules2"));
  EXPECT_TRUE(is_skip_dir("Pods"));
  EXPECT_TRUE(is_skip_dir("pods"));
}

TEST(FileFoundations, WalkSkipsLinksAndHeavyFoldersAndSortsBytewise) {
  Workspace w;
  w.put("B.txt", "b");
  w.put("a.txt", "a");
  w.put("src/main.rs", "fn main() {}");
  w.put("Node_Modules/x.js", "x");
  w.put("node_modules2/y.js", "y");
  w.put(".git/HEAD", "ref");
  auto outside = test::fresh_dir("outside");
  test::write_file(outside / "secret.txt", "s");
  fs::create_directory_symlink(outside, w.dir / "linkdir");
  fs::create_symlink(outside / "secret.txt", w.dir / "link.txt");
  std::vector<std::string> rels;
  for (auto& e : walk_workspace(w.dir, w.dir)) rels.push_back(e.rel);
  // Upper case sorts before lower case, as "B" is 0x42 and "a" is 0x61. Both links are absent, and
  // so are the two skipped folders.
  EXPECT_EQ(rels, (std::vector<std::string>{"B.txt", "a.txt", "node_modules2/y.js", "src/main.rs"}));
  // A base that is itself a file gives that one file, with its path still relative to the first
  // argument and not to the base.
  auto single = walk_workspace(w.dir, w.dir / "src" / "main.rs");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].rel, "src/main.rs");
}

// ---------------------------------------------------------------- read

TEST(ReadTool, WindowsFootersAndOffsets) {
  Workspace w;
  // One line more than the default window of 2000, so the first read must end in a footer and the
  // second, starting at 2001, must not.
  w.put("big.txt", numbered(2001));
  auto first = w.run(tool_read, {{"path", "big.txt"}});
  ASSERT_FALSE(first.is_error) << first.text;
  EXPECT_TRUE(first.text.starts_with("     1\tline 1\n"));
  EXPECT_NE(first.text.find("  2000\tline 2000\n\n…（文件共 2001 行，本次显示 1-2000；要接着读请把 offset 设为 2001）\n"),
            std::string::npos);
  EXPECT_EQ(first.text.find("line 2001"), std::string::npos);
  EXPECT_EQ(w.run(tool_read, {{"path", "big.txt"}, {"offset", 2001}}).text, "  2001\tline 2001\n");

  w.put("ten.txt", numbered(10));
  // An offset or limit of 0 is raised to 1. A limit beyond the end is harmless and leaves no
  // footer, whereas an offset one past the last line is an error.
  struct {
    Json input;
    std::string want;
    bool error;
  } rows[] = {
      {{{"path", "ten.txt"}, {"offset", 0}, {"limit", 1}}, "     1\tline 1\n\n…（文件共 10 行，本次显示 1-1；要接着读请把 offset 设为 2）\n", false},
      {{{"path", "ten.txt"}, {"offset", 1}, {"limit", 0}}, "     1\tline 1\n\n…（文件共 10 行，本次显示 1-1；要接着读请把 offset 设为 2）\n", false},
      {{{"path", "ten.txt"}, {"offset", 10}, {"limit", 9000}}, "    10\tline 10\n", false},
      {{{"path", "ten.txt"}, {"offset", 11}}, "offset 11 超出文件范围（" + (w.dir / "ten.txt").string() + " 共 10 行）", true},
      {{{"path", "ten.txt"}, {"offset", 10.0}, {"limit", "2"}}, "", false},  // fractional and text values are ignored
  };
  for (const auto& r : rows) {
    auto o = w.run(tool_read, r.input);
    EXPECT_EQ(o.is_error, r.error) << r.input.dump();
    // An empty want means the text is not compared. The row that uses it checks that ignored
    // values cause no error; what they lead to is checked after the loop.
    if (!r.want.empty()) {
      EXPECT_EQ(o.text, r.want) << r.input.dump();
    }
  }
  EXPECT_TRUE(w.run(tool_read, {{"path", "ten.txt"}, {"offset", 10.0}}).text.starts_with("     1\tline 1\n"));
}

TEST(ReadTool, EncodingsEmptyFilesAndErrors) {
  Workspace w;
  w.put("gbk.txt", kGbk);
  w.put("lf.txt", "\n");
  w.put("empty.txt", "");
  w.put("bom.txt", "\xEF\xBB\xBF");
  w.put("crlf.txt", "a\r\nb\r\n");
  // The literal is split after \xFE because a hex escape would otherwise take in the following "a"
  // as another digit. The length is given because of the zero bytes, and those are what make the
  // file count as binary.
  w.put("utf16.txt", std::string("\xFF\xFE" "a\0b\0", 6));
  fs::create_directories(w.dir / "folder");
  const std::string d = w.dir.string();
  // An empty file, or one holding just a byte-order mark, is reported in words and is no error.
  // Failures to open are errors but not skipped; that flag is kept for paths refused by the rules,
  // as checked after the table.
  struct {
    std::string path, want;
    bool error, skipped;
  } rows[] = {
      {"gbk.txt", "     1\t中文测试\n", false, false},
      {"lf.txt", "     1\t\n", false, false},
      {"crlf.txt", "     1\ta\n     2\tb\n", false, false},
      {"empty.txt", d + "/empty.txt 是空文件。", false, false},
      {"bom.txt", d + "/bom.txt 是空文件。", false, false},
      {"utf16.txt", d + "/utf16.txt 是二进制文件（6 字节），读不了。需要的话用 bash 里的命令处理。", true, false},
      {"missing.txt", "读不了 " + d + "/missing.txt：No such file or directory (os error 2)", true, false},
      {"folder", "读不了 " + d + "/folder：Is a directory (os error 21)", true, false},
      {"  ", "缺少参数 path", true, false},
  };
  for (const auto& r : rows) {
    auto o = w.run(tool_read, {{"path", r.path}});
    EXPECT_EQ(o.text, r.want) << r.path;
    EXPECT_EQ(o.is_error, r.error) << r.path;
    EXPECT_EQ(o.skipped, r.skipped) << r.path;
  }
  auto escape = w.run(tool_read, {{"path", "../elsewhere/x.txt"}});
  EXPECT_TRUE(escape.is_error && escape.skipped);
  EXPECT_TRUE(escape.text.starts_with("路径越界：")) << escape.text;
}

TEST(ReadTool, LongLinesAcrossChunksAndLegacyWindows) {
  Workspace w;
  // Lines that straddle the 1 MiB read chunks, in GBK, with the window far into the file.
  std::string gbk;
  // Line n holds the number n - 1, so offset 250000 shows 249999. The file is about 2.6 million
  // bytes and the window begins past the second MiB, which makes the line count run across two
  // chunk borders before anything is shown.
  for (int i = 0; i < 300000; ++i) gbk += "\xD6\xD0" + std::to_string(i) + "\n";
  w.put("g.txt", gbk);
  auto o = w.run(tool_read, {{"path", "g.txt"}, {"offset", 250000}, {"limit", 2}});
  EXPECT_EQ(o.text, "250000\t中249999\n250001\t中250000\n\n…（文件共 300000 行，本次显示 250000-250001；要接着读请把 offset 设为 250002）\n");
  std::string one_line(3 << 20, 'x');
  w.put("one.txt", one_line + "\ntail");
  auto two = w.run(tool_read, {{"path", "one.txt"}, {"offset", 2}});
  EXPECT_EQ(two.text, "     2\ttail\n");

  // A UTF-8 file whose emoji is cut by the chunk boundary after its first 1, 2 or 3 bytes is still
  // read as UTF-8.
  for (size_t before : {1u, 2u, 3u}) {
    // The letters and the newline take 2^20 - before bytes, so exactly that many bytes of the
    // four-byte emoji fit in the first chunk. With before = 1, the emoji starts at offset 1048575,
    // the chunk's last byte.
    w.put("emoji.txt", std::string((1u << 20) - before - 1, 'a') + "\n😀x\n");
    EXPECT_EQ(w.run(tool_read, {{"path", "emoji.txt"}, {"offset", 2}}).text, "     2\t😀x\n") << before;
  }
}

TEST(ReadTool, PicturesByNameAndBytes) {
  Workspace w;
  // 8 signature bytes and 1528 of filler make 1536, which is shown as 1.5 KB. Nothing after the
  // signature is a real picture, so it is recognised without being decoded.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1528, 'p');  // 1536 bytes
  w.put("shot.png", png);
  auto o = w.run(tool_read, {{"path", "shot.png"}});
  EXPECT_EQ(o.text, "这是图片 " + (w.dir / "shot.png").string() + "（1.5 KB），已经附在下面，直接看就行。");
  ASSERT_EQ(o.images.size(), 1u);
  EXPECT_EQ(o.images[0].media_type, "image/png");
  // The picture is handed on as base64; decoding it must give back the file byte for byte.
  EXPECT_EQ(base64_decode(o.images[0].data), png);

  // The upper-case extension is still recognised. At 5 MiB the file is over the limit for one
  // picture, and the result is an error that gives the size.
  w.put("big.JPG", std::string("\xFF\xD8\xFF", 3) + std::string(5 * 1048576 - 3, 'j'));
  auto big = w.run(tool_read, {{"path", "big.JPG"}});
  EXPECT_TRUE(big.is_error);
  EXPECT_TRUE(big.text.find("有 5.0 MB，超过单张 4 MB 上限，没塞进上下文。                 需要看的话") != std::string::npos)
      << big.text;

  w.put("notes.png", "just text\n");  // a picture's name but not its bytes: read as text
  auto text = w.run(tool_read, {{"path", "notes.png"}});
  EXPECT_EQ(text.text, "     1\tjust text\n");
  EXPECT_TRUE(text.images.empty());
}

TEST(ReadTool, RulesFileReadableSettingsBesideItRefused) {
  // In a child, so that this process never fixes its data root and other tests can choose theirs.
  const fs::path root = test::fresh_dir("root");
  const std::string got = test::run_in_child([&] {
    if (!set_data_root(root)) return std::string("data root already fixed");
    Workspace w;
    test::write_file(claude_home_dir() / "VELMO.md", "rules\n");
    // The rules file and the skills folder are open to reading, but not the folder that holds
    // them, so a neighbouring file has to be refused.
    test::write_file(claude_home_dir() / "settings.json", "{}");
    test::write_file(claude_home_dir() / "skills" / "a" / "SKILL.md", "skill\n");
    std::string out = w.run(tool_read, {{"path", (claude_home_dir() / "VELMO.md").string()}}).text + "|";
    out += w.run(tool_read, {{"path", (claude_home_dir() / "skills/a/SKILL.md").string()}}).text + "|";
    auto refused = w.run(tool_read, {{"path", (claude_home_dir() / "settings.json").string()}});
    out += refused.is_error && refused.skipped ? "refused|" : "not refused|";
    out += refused.text;
    return out;
  });
  EXPECT_TRUE(got.starts_with("     1\trules\n|     1\tskill\n|refused|路径越界：")) << got;
  EXPECT_NE(got.find("也不在技能目录、全局规则文件、或「允许额外目录」里。只读工具只允许这几处。\n正确做法："), std::string::npos);
}

TEST(ReadTool, LinkLeadingOutIsRefused) {
  Workspace w;
  auto outside = test::fresh_dir("outside");
  test::write_file(outside / "secret.txt", "s");
  fs::create_directory_symlink(outside, w.dir / "escape");
  auto o = w.run(tool_read, {{"path", "escape/secret.txt"}});
  EXPECT_TRUE(o.is_error && o.skipped);
  // The message gives the path as it was asked for, through the link, and not the place it leads
  // to.
  EXPECT_EQ(o.text, "路径越界：" + (w.dir / "escape/secret.txt").string() + " 经符号链接/junction 指向工作目录外。");
}

// ---------------------------------------------------------------- write / edit

TEST(WriteTool, ReportsBytesAndLinesAndCreatesFolders) {
  Workspace w;
  const std::string d = w.dir.string();
  // Lines are counted as read counts them: "a\nb" has 2, "a\n" has 1 and empty content has 0. The
  // row that writes to "deep" relies on the row before it having created that folder.
  struct {
    Json input;
    std::string want;
    bool error;
  } rows[] = {
      {{{"path", "e.txt"}, {"content", ""}}, "已写入 " + d + "/e.txt（0 字节，0 行）", false},
      {{{"path", "two.txt"}, {"content", "a\nb"}}, "已写入 " + d + "/two.txt（3 字节，2 行）", false},
      {{{"path", "one.txt"}, {"content", "a\n"}}, "已写入 " + d + "/one.txt（2 字节，1 行）", false},
      {{{"path", "deep/er/x.txt"}, {"content", "中"}}, "已写入 " + d + "/deep/er/x.txt（3 字节，1 行）", false},
      {{{"path", "deep"}, {"content", "x"}}, d + "/deep 是个目录，不能当文件写", true},
      {{{"path", "x.txt"}}, "缺少参数 content", true},
      {{{"content", "x"}}, "缺少参数 path", true},
  };
  for (const auto& r : rows) {
    auto o = w.run(tool_write, r.input);
    EXPECT_EQ(o.text, r.want) << r.input.dump();
    EXPECT_EQ(o.is_error, r.error);
  }
  EXPECT_EQ(test::read_file_or_empty(w.dir / "deep/er/x.txt"), "中");
  auto out = w.run(tool_write, {{"path", "../x.txt"}, {"content", "x"}});
  EXPECT_TRUE(out.is_error && out.skipped);
  EXPECT_FALSE(fs::exists(w.dir.parent_path() / "x.txt"));
}

TEST(WriteTool, DeclaredScopeAsksBeforeWritingOutsideIt) {
  Workspace w;
  EXPECT_FALSE(w.run(tool_write, {{"path", "README.md"}, {"content", "a"}}).skipped);
  tool_todo(w.ctx, {{"action", "scope"}, {"paths", {"src"}}});
  EXPECT_FALSE(w.run(tool_write, {{"path", "src/a.rs"}, {"content", "a"}}).is_error);
  auto q = w.run(tool_write, {{"path", "new.md"}, {"content", "a"}});
  // Skipped without an error marks a question: the write has not failed, it waits for the user's
  // answer.
  EXPECT_TRUE(q.skipped);
  EXPECT_FALSE(q.is_error);
  EXPECT_EQ(q.note, q.text);
  EXPECT_EQ(q.text, "这一步要改 `" + (w.dir / "new.md").string() + "`，但它不在你这次声明的工作范围里。要我做吗？");
  EXPECT_FALSE(fs::exists(w.dir / "new.md"));
  // Another session's scope does not govern this one.
  ToolContext other = ToolContext::make(w.dir, "k2");
  // The same write that was held back above goes through here, in the same folder but under
  // another session key.
  EXPECT_FALSE(tool_write(other, {{"path", "new.md"}, {"content", "a"}}).skipped);
}

TEST(EditTool, LineEndingsOccurrencesAndMessages) {
  Workspace w;
  const std::string d = w.dir.string();
  // The passage is given with "\n" and still matches "\r\n" in the file. The result is 3 + 3 + 7 =
  // 13 bytes, with the file's line ends kept.
  w.put("crlf.txt", "one\r\ntwo\r\nthree\r\n");
  auto o = w.run(tool_edit, {{"path", "crlf.txt"}, {"old_string", "one\ntwo"}, {"new_string", "1\n2"}});
  EXPECT_EQ(o.text, "已替换 1 处（起始第 1 行），只动了这一处。文件现在 13 字节。");
  EXPECT_EQ(test::read_file_or_empty(w.dir / "crlf.txt"), "1\r\n2\r\nthree\r\n");

  // In a file with both kinds of line end, an edit turns all of them into "\r\n", including the
  // one after "b" that the passage did not touch.
  w.put("mixed.txt", "a\r\nb\nc\n");
  w.run(tool_edit, {{"path", "mixed.txt"}, {"old_string", "c"}, {"new_string", "C"}});
  EXPECT_EQ(test::read_file_or_empty(w.dir / "mixed.txt"), "a\r\nb\r\nC\r\n");

  w.put("dup.txt", "x\n\nfoo\n\n\n\nfoo\n");
  auto dup = w.run(tool_edit, {{"path", "dup.txt"}, {"old_string", "foo"}, {"new_string", "bar"}});
  EXPECT_TRUE(dup.is_error);
  EXPECT_EQ(dup.text, "这段原文在 " + d +
                          "/dup.txt 里出现了 2 次（第 3、7 行）。为了不改错地方，请把 old_string 前后多带几行，定位到唯一一处；如果确实全都要改，把 replace_all 设成 true。");
  auto all = w.run(tool_edit, {{"path", "dup.txt"}, {"old_string", "foo"}, {"new_string", "bar"}, {"replace_all", true}});
  EXPECT_EQ(all.text, "已替换 2 处（起始第 3 行）。文件现在 14 字节。");

  // Occurrences are counted without overlap. "aa" is found once in "aaa", from the left, and the
  // edit gives "ba" and not a complaint about two places.
  w.put("aaa.txt", "aaa");
  EXPECT_EQ(w.run(tool_edit, {{"path", "aaa.txt"}, {"old_string", "aa"}, {"new_string", "b"}}).text,
            "已替换 1 处（起始第 1 行），只动了这一处。文件现在 2 字节。");
  w.put("one.txt", "hello");
  // With replace_all set, the message leaves out the remark that only this one place was touched,
  // even when there was just one.
  EXPECT_EQ(w.run(tool_edit, {{"path", "one.txt"}, {"old_string", "hello"}, {"new_string", "hi"}, {"replace_all", true}}).text,
            "已替换 1 处（起始第 1 行）。文件现在 2 字节。");

  const std::string long_old(200, 'z');
  auto missing = w.run(tool_edit, {{"path", "one.txt"}, {"old_string", long_old}, {"new_string", ""}});
  EXPECT_EQ(missing.text, "在 " + d +
                              "/one.txt 里没找到这段原文。请重新 read 一遍确认 —— 注意缩进、空行、以及标点都要逐字一致（常见原因：把全角空格当成半角、行尾多了空格）。\n你给的原文前 120 字符：" +
                              std::string(120, 'z'));

  w.put("gbk.txt", kGbk);
  // nope.txt does not exist, yet identical or empty strings are what gets reported: the parameters
  // are checked before the file. A GBK file, which read can show, is refused here.
  struct {
    Json input;
    std::string want;
  } errors[] = {
      {{{"path", "gbk.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       d + "/gbk.txt 不是合法的 UTF-8 文本（可能是 GBK 编码的老文件），edit 改不了，请用 bash 处理。"},
      {{{"path", "nope.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       d + "/nope.txt 不是文件（不存在或者是目录）。写新文件请用 write。"},
      {{{"path", "nope.txt"}, {"old_string", "same"}, {"new_string", "same"}}, "old_string 和 new_string 一模一样，没必要改。"},
      {{{"path", "nope.txt"}, {"old_string", ""}}, "缺少参数 old_string（不能是空字符串）"},
  };
  for (const auto& r : errors) {
    auto e = w.run(tool_edit, r.input);
    EXPECT_TRUE(e.is_error);
    EXPECT_EQ(e.text, r.want);
  }
  // Differing only by a carriage return is not "equal"; after normalising the passage is unchanged.
  w.put("cr.txt", "a\r\nb\r\n");
  auto cr = w.run(tool_edit, {{"path", "cr.txt"}, {"old_string", "a\r\nb"}, {"new_string", "a\nb"}});
  EXPECT_FALSE(cr.is_error) << cr.text;
  // The edit succeeds with nothing changed, and the line ends stay "\r\n".
  EXPECT_EQ(test::read_file_or_empty(w.dir / "cr.txt"), "a\r\nb\r\n");
}

// ---------------------------------------------------------------- glob / grep

TEST(GlobTool, NamesPathsLimitsAndMessages) {
  Workspace w;
  w.put("src/main.rs", "");
  w.put("src/lib/util.rs", "");
  const std::string d = w.dir.string();
  // Without a slash a pattern is matched against the file name, at any depth. With one it is
  // matched against the path, where a backslash counts as a slash; the message still shows the
  // pattern as it was given. Case matters, so "*.RS" finds nothing.
  struct {
    Json input;
    std::string want;
  } rows[] = {
      {{{"pattern", "*.rs"}, {"path", "src"}}, "匹配到 2 个文件：\nsrc/lib/util.rs\nsrc/main.rs\n"},
      {{{"pattern", "src/*.rs"}}, "匹配到 1 个文件：\nsrc/main.rs\n"},
      {{{"pattern", "src\\*.rs"}}, "匹配到 1 个文件：\nsrc/main.rs\n"},
      {{{"pattern", "src/**/*.rs"}}, "匹配到 2 个文件：\nsrc/lib/util.rs\nsrc/main.rs\n"},
      {{{"pattern", "./main.rs"}, {"path", "src"}}, "没有匹配 ./main.rs 的文件（在 " + d + "/src 下扫了 2 个文件）。"},
      {{{"pattern", "x\\*.rs"}}, "没有匹配 x\\*.rs 的文件（在 " + d + " 下扫了 2 个文件）。"},
      {{{"pattern", "*.RS"}}, "没有匹配 *.RS 的文件（在 " + d + " 下扫了 2 个文件）。"},
      {{{"pattern", "*"}, {"path", "nowhere"}}, "路径不存在：" + d + "/nowhere"},
      {{{"pattern", " "}}, "缺少参数 pattern"},
  };
  for (const auto& r : rows) EXPECT_EQ(w.run(tool_glob, r.input).text, r.want) << r.input.dump();

  Workspace many;
  // The padded numbers make byte order equal to numeric order, so the 200 names listed end with
  // f199. The heading still gives the full total of 250.
  for (int i = 0; i < 250; ++i) many.put(fmt::format("f{:03}.txt", i), "");
  auto o = many.run(tool_glob, {{"pattern", "*.txt"}});
  EXPECT_TRUE(o.text.starts_with("匹配到 250 个文件（只列前 200 个）：\nf000.txt\n"));
  EXPECT_TRUE(o.text.ends_with("f199.txt\n"));
}

TEST(GrepTool, HitsLimitsFiltersAndEncodings) {
  Workspace w;
  w.put("a.md", "Fixme here\nFIXME there\n");
  w.put("docs/b.md", "  fixme indented   \r\nnothing\r\n");
  w.put("c.txt", "fixme in txt\n" + std::string(500, 'y') + "fixme\n");
  w.put("gbk.txt", kGbk);
  // Holds the word, but the zero byte makes it binary, so it is neither searched nor counted.
  // Together with huge.txt, which is over the size limit, that leaves 4 text files out of 6.
  w.put("bin.dat", std::string("fixme\0", 6));
  w.put("huge.txt", std::string(3 << 20, 'q'));
  // A max_results of 0 is raised to 1. Files are searched in byte order, a.md before c.txt, so
  // that search ends at its first hit with 2 files scanned. "^nothing$" matches although its line
  // ends in "\r\n", because the "\r" is not part of the line.
  struct {
    Json input;
    std::string want;
  } rows[] = {
      {{{"pattern", "Fixme"}}, "a.md:1:Fixme here\n\n共 1 条（扫了 4 个文本文件）"},
      {{{"pattern", "Fixme"}, {"ignore_case", true}, {"glob", "*.md"}},
       "a.md:1:Fixme here\na.md:2:FIXME there\ndocs/b.md:1:  fixme indented\n\n共 3 条（扫了 2 个文本文件）"},
      {{{"pattern", "fixme"}, {"max_results", 0}}, "（结果过多，只显示前 1 条，可用 glob 参数缩小范围）\nc.txt:1:fixme in txt\n\n共 1 条（扫了 2 个文本文件）"},
      {{{"pattern", "中文"}}, "gbk.txt:1:中文测试\n\n共 1 条（扫了 4 个文本文件）"},
      {{{"pattern", "^nothing$"}}, "docs/b.md:2:nothing\n\n共 1 条（扫了 4 个文本文件）"},
      {{{"pattern", "^FIXME"}}, "a.md:2:FIXME there\n\n共 1 条（扫了 4 个文本文件）"},
      {{{"pattern", "absent"}}, "没有匹配（在 4 个文本文件里搜了 absent）。跳过了 1 个超过 2MB 的文件"},
      {{{"pattern", "here"}, {"path", "a.md"}}, "a.md:1:Fixme here\na.md:2:FIXME there\n\n共 2 条（扫了 1 个文本文件）"},
      {{{"pattern", "("}}, "正则不合法：missing ): ("},
  };
  for (const auto& r : rows) EXPECT_EQ(w.run(tool_grep, r.input).text, r.want) << r.input.dump();
  // The line is 505 characters long and the match covers all of it; what is shown stops at 240.
  auto cut = w.run(tool_grep, {{"pattern", "y+fixme"}});
  EXPECT_EQ(cut.text, "c.txt:2:" + std::string(240, 'y') + "\n\n共 1 条（扫了 4 个文本文件）");

  Workspace many;
  std::string body;
  // 700 hits against a request for 1000: the request is lowered to 500, so the result is cut short
  // even though it asked for more than there are.
  for (int i = 0; i < 700; ++i) body += "hit\n";
  many.put("h.txt", body);
  auto capped = many.run(tool_grep, {{"pattern", "hit"}, {"max_results", 1000}});
  EXPECT_TRUE(capped.text.starts_with("（结果过多，只显示前 500 条"));
  EXPECT_TRUE(capped.text.ends_with("共 500 条（扫了 1 个文本文件）"));
}

// ---------------------------------------------------------------- todo

TEST(TodoTool, ActionsTable) {
  Workspace w;
  auto run = [&](Json in) { return tool_todo(w.ctx, in); };
  const std::string empty = "清单是空的。先用 action=\"set\" 把这次的步骤列出来（3–6 条）。";
  EXPECT_EQ(run({{"action", "list"}}).text, empty);
  // Parking works before there is a plan. The reply still says the list is empty, but the item is
  // kept and appears once steps are set.
  EXPECT_EQ(run({{"action", "park"}, {"text", "later"}}).text, empty);
  // Entries that are not strings are dropped. With none left the call is an error, while in the
  // next one "a" and "b" remain and are numbered 1 and 2 without a gap.
  auto bad = run({{"action", "set"}, {"items", {1, 2}}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.text, "set 需要 items（字符串数组）");
  EXPECT_EQ(run({{"action", "set"}, {"items", {"a", 3, "b"}}}).text,
            "当前清单：\n1. [ ] a\n2. [ ] b\n\n范围外、这次不做的（parking lot）：\n  - 1. later\n"
            "这些**只记账**，不要顺手去做；交付时列给主人。\n");
  // The plan has two steps, so 0, 3 and -1 are out of range, and 1.5 and "1" are not integers.
  // None of them may mark a step as done.
  for (Json index : {Json(0), Json(3), Json(-1), Json(1.5), Json("1")})
    EXPECT_EQ(run({{"action", "done"}, {"index", index}}).text.find("[x]"), std::string::npos) << index.dump();
  EXPECT_TRUE(run({{"action", "done"}, {"index", 2}}).text.starts_with("当前清单：\n1. [ ] a\n2. [x] b\n"));
  // An incomplete call, or an input that is not even an object, falls back to showing the plan.
  EXPECT_TRUE(run({{"action", "add"}}).text.starts_with("当前清单："));
  EXPECT_TRUE(run(Json::array()).text.starts_with("当前清单："));
  EXPECT_EQ(run({{"action", "reset"}}).text, empty);
  run({{"action", "set"}, {"items", {"again"}}});
  EXPECT_EQ(run({{"action", "list"}}).text, "当前清单：\n1. [ ] again\n");  // reset emptied the parked list too
}

}  // namespace
}  // namespace velmo
