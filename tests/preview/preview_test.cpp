// Preview paths, the two preview commands (through the command table) and the preview host's
// handler.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "core/data_root.h"
#include "preview/paths.h"
#include "preview/scheme.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Gives every test an empty workspace and output directory and runs preview commands against them.
// Only those two directories are cleared; files written straight into the data root stay.
class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    choose_data_root();
    for (const auto& d : {workspace_dir(), output_dir()}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    // canonical() needs an existing path, so it follows the creation. The resolved form matters
    // because the tests compare answers with these paths as strings.
    ws = fs::canonical(workspace_dir());
    out = fs::canonical(output_dir());
  }

  // Runs one command to completion on its own pool and App. get() blocks until the answer is
  // there, the pool is joined before returning, and App, declared after the pool it was given, is
  // destroyed first.
  desktop::AnswerResult call(const std::string& command, const std::string& path) {
    TaskPool pool(2);
    App app(pool);
    auto r = test::call_command(app, command_table(), command, Json{{"path", path}}).get();
    pool.join();
    return r;
  }
  // An unexpected success is recorded with its path and returns an empty string, so the caller's
  // text comparison fails as well.
  std::string error_of(const std::string& command, const std::string& path) {
    auto r = call(command, path);
    EXPECT_FALSE(r.has_value()) << path;
    return r ? std::string() : r.error();
  }
  // The answer is JSON text. A refusal is reported with its message and yields a null Json instead
  // of trying to parse an error.
  Json read_text(const std::string& path) {
    auto r = call("preview_read_text", path);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? Json::parse((*r)) : Json();
  }
  // Lists both roots, workspace first, so it fits only while both directories exist; PathPolicy
  // spells out the shorter text after removing one.
  std::string roots_text() const {
    return fmt::format("这个文件不在能预览的范围里。\n只能预览这些目录底下的东西：\n  · {}\n  · {}", ws.string(),
                       out.string());
  }

  fs::path ws, out;
};

TEST_F(PreviewTest, PathPolicy) {
  test::write_file(ws / "a.txt", "a");
  test::write_file(ws / "sub" / "s.txt", "s");
  test::write_file(out / "b.txt", "b");
  // This file has to exist: a path that cannot be opened gets the "cannot open" text, not the one
  // listing the roots. The link below reaches it from inside the workspace.
  test::write_file(data_root_or_dot() / "secret.txt", "outside");
  fs::create_symlink(fs::canonical(data_root_or_dot()) / "secret.txt", ws / "link.txt");

  EXPECT_EQ(read_text("a.txt")["path"], (ws / "a.txt").string());
  // Surrounding blanks are trimmed, and the dot-dot is resolved before the answer reports the
  // path.
  EXPECT_EQ(read_text("  sub/../a.txt ")["path"], (ws / "a.txt").string());
  EXPECT_EQ(read_text((out / "b.txt").string())["path"], (out / "b.txt").string());

  EXPECT_EQ(error_of("preview_read_text", "A.TXT"), "打不开这个文件（No such file or directory (os error 2)）。");
  // The file named directly and the one behind link.txt get the same refusal, so it is the
  // resolved target that has to lie under a root.
  EXPECT_EQ(error_of("preview_read_text", "../secret.txt"), roots_text());
  EXPECT_EQ(error_of("preview_read_text", "link.txt"), roots_text());
  // U+3000 is the full-width space; trimming removes it too, which leaves an empty path.
  EXPECT_EQ(error_of("preview_read_text", " \u3000 "), "没有给文件路径。");
  // The explicit length of 19 keeps the NUL inside the string. Cut at the NUL, the path would be
  // a.txt, which exists and would be read.
  EXPECT_EQ(error_of("preview_read_text", std::string("a.txt\0/../sub/s.txt", 19)),
            "打不开这个文件（Invalid argument (os error 22)）。");

  // Only the workspace left: one root line.
  fs::remove_all(out);
  EXPECT_EQ(error_of("preview_read_text", "../secret.txt"),
            fmt::format("这个文件不在能预览的范围里。\n只能预览这些目录底下的东西：\n  · {}", ws.string()));
  // No roots: a file that exists gets the no-roots text, the other texts stay.
  const fs::path outside = fs::canonical(data_root_or_dot()) / "secret.txt";
  // The output directory is already gone, so this removes the last root. The checks below show the
  // order: empty path, then opening, then roots.
  fs::remove_all(ws);
  EXPECT_EQ(error_of("preview_read_text", outside.string()), "现在没有能预览的目录（工作目录还没建出来）。");
  EXPECT_EQ(error_of("preview_read_text", ""), "没有给文件路径。");
  EXPECT_TRUE(error_of("preview_read_text", "/nope/x").starts_with("打不开这个文件（"));
}

TEST_F(PreviewTest, ReadTextWindow) {
  // The tests take the window size from the constant, so changing it moves the boundaries below
  // with it.
  const uint64_t w = kPreviewTextWindow;
  test::write_file(ws / "exact.txt", std::string(w, 'x'));
  test::write_file(ws / "over.txt", std::string(w + 1, 'x'));
  // The last character takes three bytes and starts one byte before the window ends. Only its
  // first byte is read, and that shows up as a single U+FFFD.
  test::write_file(ws / "cut.txt", std::string(w - 1, 'x') + "中");
  test::write_file(ws / "nul-in.txt", std::string("ab\0c", 4));
  // The NUL sits at offset w, just past the window, so it is not seen and the file counts as
  // truncated text, not binary.
  test::write_file(ws / "nul-after.txt", std::string(w, 'x') + std::string("\0", 1));
  test::write_file(ws / "empty.txt", "");
  fs::create_directories(ws / "folder");
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain blocking open
  // would hang the test here.
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);

  Json exact = read_text("exact.txt");
  EXPECT_EQ(exact["truncated"], false);
  EXPECT_EQ(exact["bytes"], w);
  EXPECT_EQ(exact["text"].get<std::string>().size(), w);
  Json over = read_text("over.txt");
  EXPECT_EQ(over["truncated"], true);
  // bytes reports the size on disk, w + 1, while text holds no more than the window.
  EXPECT_EQ(over["bytes"], w + 1);
  EXPECT_EQ(over["text"].get<std::string>().size(), w);
  EXPECT_TRUE(read_text("cut.txt")["text"].get<std::string>().ends_with("x\uFFFD"));
  EXPECT_EQ(error_of("preview_read_text", "nul-in.txt"), "这是个二进制文件，没法当文字预览。");
  EXPECT_EQ(read_text("nul-after.txt")["truncated"], true);
  EXPECT_EQ(read_text("empty.txt"), (Json{{"path", (ws / "empty.txt").string()}, {"text", ""}, {"truncated", false}, {"bytes", 0}}));
  EXPECT_EQ(error_of("preview_read_text", "folder"), "这是一个文件夹，不是文件。");
  EXPECT_EQ(error_of("preview_read_text", "pipe"), "读不出来（不是普通文件）。");
  // The answer keeps its member order.
  auto raw = call("preview_read_text", "empty.txt");
  ASSERT_TRUE(raw);
  // Comparing the raw string makes member order and spacing count. The doubled braces are fmt's
  // way to write a literal one.
  EXPECT_EQ((*raw), fmt::format(R"({{"path":"{}","text":"","truncated":false,"bytes":0}})", (ws / "empty.txt").string()));
}

TEST_F(PreviewTest, OpenReachesTheOpenerOnlyForAdmittedFiles) {
  const fs::path bin = test::fresh_dir("bin");
  const fs::path log = bin / "opened";
  // Stands in for the desktop opener: it appends each argument on its own line to the log, which
  // thus records what was launched.
  test::write_file(bin / "xdg-open", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{}'\n", log.string()));
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ::setenv("PATH", fmt::format("{}:{}", bin.string(), std::getenv("PATH")).c_str(), 1);
  test::write_file(ws / "a.txt", "a");
  test::write_file(data_root_or_dot() / "secret.txt", "outside");
  fs::create_directories(ws / "folder");

  auto opened = call("preview_open", "a.txt");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened), "null");
  EXPECT_EQ(error_of("preview_open", "../secret.txt"), roots_text());
  // The folder lies inside the workspace and is still turned down, because opening is for files.
  EXPECT_EQ(error_of("preview_open", "folder"), fmt::format("文件不存在：{}", (ws / "folder").string()));
  // One line in the log shows that the two refused calls never reached the opener.
  EXPECT_EQ(test::read_file_or_empty(log), (ws / "a.txt").string() + "\n");
}

// ---- the preview host ----

std::string url_of(const fs::path& p) { return "velmo://velmopreview.localhost/" + p.string(); }

// An empty range sends no Range header at all, which is how the last row of RangeTable asks for
// the whole file.
PreviewResponse get(const fs::path& p, std::string range = "") {
  PreviewHeaders h;
  if (!range.empty()) h.emplace_back("range", range);
  return serve_preview_request("GET", url_of(p), h);
}

TEST_F(PreviewTest, RangeTable) {
  std::string bytes;
  // The repeating alphabet makes a slice that is off by a few bytes differ from the expected one.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  test::write_file(ws / "r.bin", bytes);
  struct Row {
    std::string range;
    int status;
    std::string content_range;
    uint64_t first, length;
  };
  // Ends past the file are clamped: 990-5000 gives 990-999, 10 bytes. A start at or past the size,
  // or a suffix of zero, gets 416. Reversed, multiple, malformed or overflowing ranges are ignored
  // and the whole file comes back with 200.
  const std::vector<Row> rows = {
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},     {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},  {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=+5-", 206, "bytes 5-999/1000", 5, 995},     {"bytes= 3 - 4 ", 206, "bytes 3-4/1000", 3, 2},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},         {"bytes=-0", 416, "bytes */1000", 0, 0},
      {"bytes=500-100", 200, "", 0, 1000},                {"bytes=0-10,20-30", 200, "", 0, 1000},
      {"bytes=abc-", 200, "", 0, 1000},                   {"items=0-10", 200, "", 0, 1000},
      {"bytes=-", 200, "", 0, 1000},                      {"Bytes=0-1", 200, "", 0, 1000},
      {"bytes=99999999999999999999-", 200, "", 0, 1000},  {"bytes=0-1\x01", 200, "", 0, 1000},
      {"", 200, "", 0, 1000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.range);
    const PreviewResponse r = get(ws / "r.bin", row.range);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.header("Content-Range"), row.content_range);
    EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox allow-scripts");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    // first and length mean nothing in a 416 row, so the loop moves on after checking the message.
    if (row.status == 416) {
      EXPECT_EQ(r.body, "要的范围超出这个文件的大小了。");
      continue;
    }
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(row.length));
    EXPECT_EQ(r.body, bytes.substr(row.first, row.length));
  }
}

TEST_F(PreviewTest, AnswersByKindAndSize) {
  test::write_file(ws / "empty.png", "");
  // In an empty file no range can be met, yet the answer is 200 without a body and not 416. The
  // headers are compared as a list, so their order counts, and Accept-Ranges is absent.
  const PreviewResponse empty = get(ws / "empty.png", "bytes=5-");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers, (PreviewHeaders{{"Content-Type", "image/png"}, {"Cache-Control", "no-store"},
                                           {"Content-Length", "0"}, {"Content-Security-Policy", "sandbox allow-scripts"},
                                           {"X-Content-Type-Options", "nosniff"}}));

  // Sparse files: nothing is written, nothing is loaded.
  for (const char* name : {"big.mp4", "big.pdf"}) {
    test::write_file(ws / name, "");
    fs::resize_file(ws / name, 300ull << 20);
  }
  // Both files are 300 MiB, but only the video is refused: the size limit depends on the kind of
  // file.
  const PreviewResponse mp4 = get(ws / "big.mp4");
  EXPECT_EQ(mp4.status, 403);
  EXPECT_EQ(mp4.body, "这个文件 300.0 MB，太大了，在预览里放不下。\n点上面「用别的程序打开」，系统会用装好的播放器打开它。");
  EXPECT_EQ(mp4.header("X-Content-Type-Options"), "nosniff");
  const PreviewResponse pdf = get(ws / "big.pdf");
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.header("Content-Type"), "application/pdf");
  // The web view's PDF viewer draws nothing in a sandbox: PDF files go without it, never unsniffed.
  EXPECT_EQ(pdf.header("Content-Security-Policy"), "");
  EXPECT_EQ(pdf.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(pdf.header("Content-Length"), std::to_string(300ull << 20));
  // The body carries just the first chunk and rest streams what remains, while Content-Length
  // announces the full size.
  EXPECT_EQ(pdf.body.size(), kPreviewChunk);
  ASSERT_TRUE(pdf.rest);
  EXPECT_EQ(pdf.rest->remaining(), (300ull << 20) - kPreviewChunk);

  test::write_file(ws / "huge.bin", "");
  fs::resize_file(ws / "huge.bin", 1ull << 30);
  const PreviewResponse huge = get(ws / "huge.bin");
  EXPECT_EQ(huge.body.size(), kPreviewChunk);
  ASSERT_TRUE(huge.rest);
  uint64_t drained = huge.body.size();
  // Three more pieces plus the body make four chunks. The stream is left unfinished, as reading
  // the whole 1 GiB would add nothing.
  for (int i = 0; i < 3; ++i) {
    auto piece = huge.rest->next();
    ASSERT_TRUE(piece);
    drained += piece->size();
  }
  EXPECT_EQ(drained, 4 * kPreviewChunk);

  // The type comes from the last extension, ignoring case. A name whose only dot leads, such as
  // .bashrc, has no extension, whereas ..svg does.
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {".bashrc", "application/octet-stream"}, {"README", "application/octet-stream"},
           {"PHOTO.JPG", "image/jpeg"}, {"a.", "application/octet-stream"}, {"x.tar.GZ", "application/octet-stream"},
           {"page.HTML", "text/html; charset=utf-8"}, {"..svg", "image/svg+xml"}}) {
    test::write_file(ws / name, "x");
    EXPECT_EQ(get(ws / name).header("Content-Type"), type) << name;
  }
}

TEST_F(PreviewTest, UrlPathsAndRefusals) {
  test::write_file(ws / "中 文.txt", "zh");
  test::write_file(ws / "100%.txt", "pct");
  fs::create_directories(ws / "dir");
  const PreviewHeaders none;
  // The page's form: every segment encoded, joined by "/" after the host (an absolute path starts "//").
  EXPECT_EQ(serve_preview_request("GET", "http://velmopreview.localhost/%E4%B8%AD%20%E6%96%87.txt?x=1", none).body, "zh");
  // A percent sign without two hex digits after it stays as it is, so this finds 100%.txt just as
  // %25 does below. HEAD gets the same body as GET here.
  EXPECT_EQ(serve_preview_request("HEAD", "/100%.txt", none).body, "pct");
  EXPECT_EQ(serve_preview_request("GET", "velmo://velmopreview.localhost/" + ws.string() + "/100%25.txt", none).body,
            "pct");

  // %00 decodes to a NUL byte and meets the same refusal as in the preview command.
  const PreviewResponse nul = serve_preview_request("GET", "/100%00.txt", none);
  EXPECT_EQ(nul.status, 403);
  EXPECT_EQ(nul.body, "打不开这个文件（Invalid argument (os error 22)）。");
  const PreviewResponse folder = serve_preview_request("GET", "/dir", none);
  EXPECT_EQ(folder.status, 403);
  EXPECT_EQ(folder.body, "这是一个文件夹，不是文件。");
  // One slash belongs to the URL; what follows it, /etc/passwd, is an absolute path outside both
  // roots.
  const PreviewResponse outside = serve_preview_request("GET", "//etc/passwd", none);
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.body, roots_text());
  EXPECT_EQ(outside.headers, (PreviewHeaders{{"Content-Type", "text/plain; charset=utf-8"},
                                             {"Content-Security-Policy", "sandbox allow-scripts"},
                                             {"X-Content-Type-Options", "nosniff"}}));
}

TEST_F(PreviewTest, AFileThatShrinksEndsItsStreamWithAnError) {
  test::write_file(ws / "grow.bin", std::string(3 * kPreviewChunk, 'g'));
  const PreviewResponse r = get(ws / "grow.bin");
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.rest);
  // The first chunk is already in the body. Half a chunk is left where the stream expects two, and
  // next() must report an error instead of a short piece, since Content-Length promised three
  // chunks.
  fs::resize_file(ws / "grow.bin", kPreviewChunk + kPreviewChunk / 2);
  auto piece = r.rest->next();
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error(), "文件在读的时候被改了，再点一次重新加载。");
}

}  // namespace
}  // namespace velmo
