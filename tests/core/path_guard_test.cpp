#include "core/path_guard.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

std::string outside_text(const std::string& path, const std::string& ws) {
  return "路径越界：" + path + " 不在工作目录 " + ws +
         " 内，也不在「允许额外目录」里。\n正确做法：停下来说明这个目录没被放行，请用户去设置页 →「允许额外目录」加那个根，然后再重试。\n"
         "**不要改用 bash（sed -i / python 改写）绕过去** —— 那样改动记录和撤销全部失效，整文件重写还会连行尾一起改掉。";
}

std::string escape_text(const std::string& path) { return "路径越界：" + path + " 经符号链接/junction 指向工作目录外。"; }

TEST(CollapsePath, Table) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"/a/b/../c", "/a/c"},     {"/a/./b//c/", "/a/b/c"}, {"/a/../../etc/passwd", "/"},
      {"/..", "/"},              {"a/../../b", ""},        {"a/b/..", "a"},
      {"", ""},                  {"./x", "x"},             {"/ws/a/../../ws2", "/ws2"},
  };
  for (const auto& r : rows) EXPECT_EQ(collapse_path(r.in).string(), r.out) << r.in;
}

// A real workspace with an outside folder, an extra root and links between them.
class PathGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(test::fresh_dir("guard"));
    ws = base / "workspace";
    outside = base / "outside";
    extra = base / "extra";
    fs::create_directories(ws / "src");
    fs::create_directories(outside);
    fs::create_directories(extra / "deep");
    fs::create_directories(base / "workspace2");
    test::write_file(ws / "src" / "main.cpp", "int main(){}");
    test::write_file(outside / "secret.txt", "s");
  }
  std::expected<fs::path, std::string> resolve(std::string_view text, std::vector<fs::path> extras = {}) {
    return resolve_tool_path_in(ws, text, extras);
  }
  fs::path base, ws, outside, extra;
};

TEST_F(PathGuard, LexicalDecisions) {
  struct Row {
    std::string text;
    std::string want;  // the answer's path, or "" for the outside-every-root text
    std::string shown;  // the collapsed path named in that text
  } rows[] = {
      {"src/main.cpp", (ws / "src/main.cpp").string(), ""},
      {"  src//./main.cpp \u3000", (ws / "src/main.cpp").string(), ""},
      {"", ws.string(), ""},
      {"   ", ws.string(), ""},
      {(ws / "new/dir/file.txt").string(), (ws / "new/dir/file.txt").string(), ""},
      {"../app-data/config.json", "", (base / "app-data/config.json").string()},
      {"src/../../outside/secret.txt", "", (outside / "secret.txt").string()},
      {"/../../../etc/passwd", "", "/"},
      {(base / "workspace2/f").string(), "", (base / "workspace2/f").string()},  // sibling with a longer name
      {(base / "Workspace/src").string(), "", (base / "Workspace/src").string()},  // letter case counts
      {(extra / "deep/x").string(), "", (extra / "deep/x").string()},             // no extra roots given
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = resolve(r.text);
    if (!r.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->string(), r.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), outside_text(r.shown, ws.string()));
    }
  }
}

TEST_F(PathGuard, ExtraRootsAllowTheirInsideOnly) {
  auto in = resolve((extra / "deep/../deep/x.txt").string(), {extra});
  ASSERT_TRUE(in.has_value()) << in.error();
  EXPECT_EQ(*in, extra / "deep/x.txt");
  EXPECT_FALSE(resolve((base / "extra2/x").string(), {extra}).has_value());
  // The root "/" given as an extra root contains everything (the guard follows what the settings say).
  EXPECT_TRUE(resolve("/../../etc", {"/"}).has_value());
}

TEST_F(PathGuard, LinksThatLeaveTheirRootAreRefused) {
  fs::create_directory_symlink(outside, ws / "to-outside");
  fs::create_directory_symlink(extra, ws / "to-extra");
  fs::create_directory_symlink(base / "workspace2", ws / "to-sibling");
  fs::create_directory_symlink(ws / "src", ws / "to-src");
  fs::create_symlink(outside / "not-yet.txt", ws / "dangling");
  fs::create_directory_symlink(ws / "src", extra / "back-to-ws");

  struct Row {
    std::string text;
    bool ok;
  } rows[] = {
      {"to-outside/secret.txt", false},
      {"to-outside/new/sub/file.txt", false},  // new file below the link: judged by the link's target
      {"to-extra/deep/x", false},              // the workspace is the containing root, not the extra one
      {"to-sibling/f", false},
      {"dangling", false},                     // creating it would create a file outside
      {"to-src/main.cpp", true},
      {"brand/new/dir/file.txt", true},        // nearest existing ancestor is the workspace
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = resolve(r.text, {extra});
    EXPECT_EQ(got.has_value(), r.ok) << (got ? got->string() : got.error());
    if (!r.ok && !got) {
      EXPECT_EQ(got.error(), escape_text((ws / r.text).string()));
    }
  }
  // Out of an extra root through a link into the workspace: refused too.
  auto back = resolve((extra / "back-to-ws/main.cpp").string(), {extra});
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), escape_text((extra / "back-to-ws/main.cpp").string()));
}

TEST_F(PathGuard, LinkedWorkspaceAndVanishedRoot) {
  // A workspace reached through a link is compared by its real location.
  fs::create_directory_symlink(ws, base / "ws-link");
  EXPECT_TRUE(resolve_tool_path_in(base / "ws-link", "src/main.cpp", {}).has_value());
  // A root that cannot be resolved: the lexical decision stands.
  EXPECT_TRUE(check_link_escape(base / "gone", base / "gone/x").has_value());
  // A link loop inside the workspace does not escape.
  fs::create_symlink("loop-b", ws / "loop-a");
  fs::create_symlink("loop-a", ws / "loop-b");
  auto loop = resolve("loop-a");
  EXPECT_FALSE(loop.has_value());  // more links than any lookup may follow: refused, never trusted
}

TEST(NormalizePath, Table) {
  struct Row {
    const char* base;
    const char* path;
    std::optional<std::string> want;
  } rows[] = {
      {"/ws", "/ws/a/b.txt", "a/b.txt"},
      {"/ws/", "/ws//a/./b.txt", "a/b.txt"},
      {"/ws", "/ws", std::nullopt},
      {"/ws", "/ws2/a", std::nullopt},
      {"/ws", "/other/a", std::nullopt},
      {"/ws", "/ws/a/../../ws/c", "c"},
      {"/ws", "/../ws/c", "c"},  // a ".." above the root is skipped here
      {"/ws", "/WS/c", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(normalize_path(r.base, r.path), r.want) << r.base << " " << r.path;
}

TEST(ExtraRootsCache, RefreshReplacesTheCachedList) {
  refresh_extra_roots(std::vector<std::string>{"/srv/a/../b", "/data"});
  EXPECT_EQ(cached_extra_roots(), (std::vector<fs::path>{"/srv/b", "/data"}));
  refresh_extra_roots(std::vector<std::string>{});
  EXPECT_TRUE(cached_extra_roots().empty());
}

}  // namespace
}  // namespace velmo
