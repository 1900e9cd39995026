// The ordered walk behind glob and grep: many threads give the same files in the same order as one,
// and the same answers through the tools, on trees built to trip a per-folder sort (names that sort
// around "/", names that are not UTF-8), on folders that cannot be listed, link loops, deep trees,
// and a search that stops part-way.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/path_guard.h"
#include "core/text.h"
#include "support/test_env.h"
#include "text_literals.h"
#include "tools/file_foundations.h"
#include "tools/file_tools.h"
#include "core/text_decode.h"
#include "tools/walk.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

using test::kGbk;

void put(const fs::path& p, const std::string& bytes = "x\n") { test::write_file(p, bytes); }

struct Seen {
  std::string rel, full;
  bool operator==(const Seen&) const = default;
};

// Every file the walk hands over, in the order it hands them.
std::vector<Seen> walked(const fs::path& work, const fs::path& base, WalkOptions o) {
  struct Collect final : WalkVisitor {
    std::vector<Seen> got;
    void inspect(const WalkFile&, WalkResult& r, unsigned) override { r.status = 1; }
    bool take(const WalkTaken& taken, WalkResult& r) override {
      const WalkFile f = taken.file();
      EXPECT_EQ(r.status, 1u) << f.rel;  // inspected before it is taken
      got.push_back({std::string(f.rel), f.full});
      return true;
    }
  } c;
  walk_files(work, base, o, c);
  return c.got;
}

// What the walk must give, found another way: every file not behind a link or a skipped folder,
// shown relative to the working folder when under it, sorted by shown name, then full path.
std::vector<Seen> expected_walk(const fs::path& work, const fs::path& base) {
  std::vector<Seen> want;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    if (it->is_symlink()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      if (is_skip_dir(name)) it.disable_recursion_pending();
      continue;
    }
    const std::string full = it->path().string();
    const std::string prefix = work.string() + "/";
    const std::string rel = full.starts_with(prefix) ? full.substr(prefix.size()) : full;
    want.push_back({decode_utf8_lossy(rel), full});
  }
  std::sort(want.begin(), want.end(),
            [](const Seen& a, const Seen& b) { return a.rel != b.rel ? a.rel < b.rel : a.full < b.full; });
  return want;
}

// Names on both sides of "/" in byte order, files beside folders of the same stem, skipped and
// look-alike folders, links, and enough folders and files that several threads share the work.
fs::path order_tree() {
  const fs::path d = test::fresh_dir("walk");
  for (const char* n : {"a", "a.b", "a-b", "a0", "a b", "a!", "A", "ab", "a~", "中"}) {
    put(d / n / "x.txt");
    put(d / (std::string(n) + ".txt"));
    put(d / n / "y" / "z.md");
  }
  put(d / "a" / "b.txt");
  put(d / "a" / "b" / "c.txt");
  put(d / "a" / "b-" / "c.txt");
  put(d / "Node_Modules" / "skip.js");
  put(d / "node_modules2" / "keep.js");
  put(d / "src" / ".git" / "HEAD");
  put(d / "src" / "Target" / "t.rs");
  fs::create_directory_symlink(d / "a", d / "link-to-a");
  fs::create_symlink(d / "a.txt", d / "link.txt");
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 15; ++j)
      put(d / fmt::format("g{}", i) / fmt::format("h{}", j % 4) / fmt::format("f{}.txt", j),
          (i * 15 + j) % 37 == 0 ? "needle\nhay\nneedle again\n" : "hay\n");
  return d;
}

TEST(Walk, ManyThreadsHandOverTheFilesOfOneInTheByteOrderOfTheirNames) {
  const fs::path d = order_tree();
  const auto want = expected_walk(d, d);
  ASSERT_GT(want.size(), 600u);
  for (unsigned threads : {1u, 2u, 8u})
    for (size_t per_task : {size_t{0}, size_t{1}, size_t{8}}) {
      EXPECT_EQ(walked(d, d, {threads, per_task, nullptr}), want) << threads << " threads, " << per_task << " per task";
    }
  // From a base inside the working folder, and from a working folder inside the base (whose files
  // show relative names while the others show full paths).
  EXPECT_EQ(walked(d, d / "a", {4, 1, nullptr}), expected_walk(d, d / "a"));
  EXPECT_EQ(walked(d / "g3", d, {4, 1, nullptr}), expected_walk(d / "g3", d));
  const auto single = walked(d, d / "a" / "b.txt", {4, 1, nullptr});
  EXPECT_EQ(single, (std::vector<Seen>{{"a/b.txt", (d / "a" / "b.txt").string()}}));
}

TEST(Walk, NamesThatAreNotUtf8SortByTheirShownNamesAcrossFolders) {
  // "\xFE" and "\xFF" both show as U+FFFD: the files of the two folders interleave by their shown
  // names, ties by full path; "\xF5a" shows after "\xEFx" though its bytes sort first.
  const fs::path d = test::fresh_dir("lossy");
  for (const char* dir : {"\xFE", "\xFF"})
    for (const char* f : {"a", "b"}) put(d / dir / f);
  put(d / "\xF5" "a");
  put(d / "\xEF" "x");
  put(d / "plain.txt");
  const auto want = expected_walk(d, d);
  ASSERT_EQ(want.size(), 7u);
  EXPECT_EQ(want[0].rel, "plain.txt");
  for (unsigned threads : {1u, 4u}) EXPECT_EQ(walked(d, d, {threads, 1, nullptr}), want) << threads;
}

int refuse_locked(int base_fd, const char* rel) {
  if (std::strstr(rel, "locked/") != nullptr) {
    errno = EACCES;
    return -1;
  }
  return ::openat(base_fd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int refuse_everything(int, const char*) {
  errno = EACCES;
  return -1;
}

TEST(Walk, FoldersThatCannotBeListedLinkLoopsAndDeepTreesLeaveOnlyWhatCanBeReached) {
  const fs::path d = test::fresh_dir("odd");
  put(d / "a.txt");
  put(d / "locked" / "hidden.txt");
  put(d / "open" / "locked" / "deep.txt");
  put(d / "open" / "seen.txt");
  fs::create_directory_symlink(d, d / "open" / "loop");
  fs::create_directory_symlink("..", d / "open" / "up");
  fs::path deep = d / "deep";
  for (int i = 0; i < 300; ++i) {
    put(deep / fmt::format("f{}.txt", i));
    deep /= "d";
  }
  for (unsigned threads : {1u, 4u}) {
    const auto got = walked(d, d, {threads, 1, refuse_locked});
    ASSERT_EQ(got.size(), 302u) << threads;
    EXPECT_EQ(got[0].rel, "a.txt");
    std::string deepest = "deep/";
    for (int i = 0; i < 299; ++i) deepest += "d/";
    EXPECT_EQ(got[1].rel, deepest + "f299.txt");  // "d/" sorts before "f0.txt": the deepest file first
    EXPECT_EQ(got[300].rel, "deep/f0.txt");
    EXPECT_EQ(got.back().rel, "open/seen.txt");
    EXPECT_EQ(got, walked(d, d, {1, 0, refuse_locked}));
    EXPECT_TRUE(walked(d, d, {threads, 1, refuse_everything}).empty());
  }
}

TEST(Walk, ASearchThatStopsTakesNothingMore) {
  const fs::path d = order_tree();
  for (unsigned threads : {1u, 8u}) {
    struct StopAtTen final : WalkVisitor {
      std::atomic<int> inspected{0};
      int taken = 0;
      void inspect(const WalkFile&, WalkResult&, unsigned) override { ++inspected; }
      bool take(const WalkTaken&, WalkResult&) override { return ++taken < 10; }
    } v;
    walk_files(d, d, {threads, 1, nullptr}, v);
    EXPECT_EQ(v.taken, 10) << threads;
    EXPECT_GE(v.inspected.load(), 10) << threads;
  }
}

// ---------------------------------------------------------------- through the tools

// The trees of the file-tool tests in one folder, plus the wide tree above.
fs::path tool_tree() {
  const fs::path d = order_tree();
  put(d / "t" / "a.md", "Fixme here\nFIXME there\n");
  put(d / "t" / "docs" / "b.md", "  fixme indented   \r\nnothing\r\n");
  put(d / "t" / "c.txt", "fixme in txt\n" + std::string(500, 'y') + "fixme\n");
  put(d / "t" / "gbk.txt", kGbk);
  put(d / "t" / "bin.dat", std::string("fixme\0", 6));
  put(d / "t" / "huge.txt", std::string(3 << 20, 'q'));
  put(d / "t" / "[ab].txt", "needle\n");
  put(d / "t" / "{a,b}.txt", "needle\n");
  put(d / "t" / "BUILD" / "f.txt", "needle\n");
  put(d / "t" / "build2" / "f.txt", "needle\n");
  std::string many;
  for (int i = 0; i < 700; ++i) many += "needle " + std::to_string(i) + "\n";
  put(d / "t" / "h.txt", many);
  return d;
}

TEST(Walk, GlobAndGrepGiveTheSameTextsWithEveryCoreAsWithOne) {
  const fs::path d = tool_tree();
  const ToolContext ctx = ToolContext::make(d, "k-walk");
  const std::vector<Json> globs = {
      {{"pattern", "*.txt"}}, {{"pattern", "**"}}, {{"pattern", "a/**"}}, {{"pattern", "*.md"}, {"path", "t"}},
      {{"pattern", "g1*/**/f1.txt"}}, {{"pattern", "nothing.here"}}, {{"pattern", "[ab].txt"}},
  };
  const std::vector<Json> greps = {
      {{"pattern", "needle"}},
      {{"pattern", "needle"}, {"max_results", 0}},
      {{"pattern", "needle"}, {"max_results", 7}},
      {{"pattern", "needle"}, {"max_results", 1000}},
      {{"pattern", "needle"}, {"glob", "f1*.txt"}},
      {{"pattern", "^needle$"}, {"max_results", 3}},
      {{"pattern", "Fixme"}, {"ignore_case", true}},
      {{"pattern", "中文"}},
      {{"pattern", "absent"}},
      {{"pattern", "(?-m)^hay"}, {"path", "g2"}},
      {{"pattern", "y+fixme"}, {"path", "t"}},
  };
  for (const auto& in : globs) {
    const std::string one = glob_with_walk(ctx, in, {1, 0, nullptr}).text;
    for (unsigned threads : {2u, 8u}) EXPECT_EQ(glob_with_walk(ctx, in, {threads, 0, nullptr}).text, one) << in.dump();
  }
  for (const auto& in : greps) {
    const std::string one = grep_with_walk(ctx, in, {1, 0, nullptr}).text;
    for (unsigned threads : {2u, 8u}) EXPECT_EQ(grep_with_walk(ctx, in, {threads, 0, nullptr}).text, one) << in.dump();
  }
  // The texts themselves: the first hits in walk order, the cut, and the text files searched up to
  // it (every file before "g0/h0/f0.txt" holds text).
  const auto order = expected_walk(d, d);
  const auto searched = std::count_if(order.begin(), order.end(), [](const Seen& s) { return s.rel <= "g0/h0/f0.txt"; });
  EXPECT_EQ(grep_with_walk(ctx, {{"pattern", "needle"}, {"max_results", 2}}, {8, 0, nullptr}).text,
            fmt::format("（结果过多，只显示前 2 条，可用 glob 参数缩小范围）\ng0/h0/f0.txt:1:needle\n"
                        "g0/h0/f0.txt:3:needle again\n\n共 2 条（扫了 {} 个文本文件）",
                        searched));
}

TEST(Walk, PlainWordsAreFoundInTheDecodedTextOnly) {
  // Grep passes over files whose bytes lack a plain ASCII pattern before decoding them; what it
  // shows must still be the lines of the decoded text.
  const fs::path d = test::fresh_dir("literal");
  put(d / "gbk.txt", "\xD6\xD0\xCE\xC4needle\n");  // "中文needle" in GBK
  put(d / "joined.txt", "\xD6needle\n");            // GBK joins 0xD6 and "n" into one character
  put(d / "utf8.txt", "x needle_2 y\n");
  const ToolContext ctx = ToolContext::make(d, "k-walk");
  struct {
    Json input;
    std::string want;
  } rows[] = {
      {{{"pattern", "needle"}}, "gbk.txt:1:中文needle\nutf8.txt:1:x needle_2 y\n\n共 2 条（扫了 3 个文本文件）"},
      {{{"pattern", "eedle"}, {"path", "joined.txt"}},
       "joined.txt:1:" + decode_ansi_text("\xD6needle") + "\n\n共 1 条（扫了 1 个文本文件）"},
      {{{"pattern", "needle_2 y"}}, "utf8.txt:1:x needle_2 y\n\n共 1 条（扫了 3 个文本文件）"},
      {{{"pattern", "Needle"}}, "没有匹配（在 3 个文本文件里搜了 Needle）"},
  };
  for (const auto& r : rows)
    for (unsigned threads : {1u, 4u}) EXPECT_EQ(grep_with_walk(ctx, r.input, {threads, 0, nullptr}).text, r.want) << r.input.dump();
}

TEST(Walk, ToolsPassOverFoldersThatCannotBeListed) {
  const fs::path d = test::fresh_dir("lockedtool");
  put(d / "a.txt", "needle\n");
  put(d / "locked" / "b.txt", "needle\n");
  const ToolContext ctx = ToolContext::make(d, "k-walk");
  for (unsigned threads : {1u, 4u}) {
    EXPECT_EQ(glob_with_walk(ctx, {{"pattern", "*.txt"}}, {threads, 0, refuse_locked}).text, "匹配到 1 个文件：\na.txt\n");
    EXPECT_EQ(grep_with_walk(ctx, {{"pattern", "needle"}}, {threads, 0, refuse_locked}).text,
              "a.txt:1:needle\n\n共 1 条（扫了 1 个文本文件）");
  }
}

}  // namespace
}  // namespace velmo
