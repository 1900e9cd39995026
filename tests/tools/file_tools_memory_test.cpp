// read and edit on files far larger than the memory the process may use: sparse files of 6 GB read
// and edited in a child process whose address space is limited to 1 GB.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "support/test_env.h"
#include "tools/file_tools.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSixGb = 6ull * 1024 * 1024 * 1024;

// A text file of `size` bytes that is one line: a text head, then a hole (zero bytes on reading).
fs::path sparse_text_file(const fs::path& dir, const std::string& name, uint64_t size) {
  const fs::path p = dir / name;
  test::write_file(p, std::string(16 * 1024, 'a'));
  EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
  return p;
}

struct ChildResult {
  int status = -1;
  std::string out;  // one line per call: is_error, the text's size and its first 200 bytes
};

ToolOutcome run_tool(const std::string& tool, const Json& input, const ToolContext& ctx) {
  return tool == "read" ? tool_read(ctx, input) : tool_edit(ctx, input);
}

// Runs the calls in a child limited to 1 GB of address space; each call prints one line.
ChildResult run_limited(const ToolContext& ctx, const std::vector<std::pair<std::string, Json>>& calls) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const rlimit limit{1ull << 30, 1ull << 30};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    std::string out;
    for (const auto& [tool, input] : calls) {
      const ToolOutcome o = run_tool(tool, input, ctx);
      out += fmt::format("{}|{}|{}\n", o.is_error, o.text.size(), o.text.substr(0, 200));
    }
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(4);
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult r;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

TEST(FileToolsMemory, SixGigabyteFilesUnderAOneGigabyteAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#endif
  const fs::path dir = test::fresh_dir("huge");
  const fs::path file = sparse_text_file(dir, "one-line.txt", kSixGb);
  const ToolContext ctx = ToolContext::make(dir, "k-huge");

  const ChildResult r = run_limited(ctx, {{"read", Json{{"path", "one-line.txt"}}},
                                          {"edit", Json{{"path", "one-line.txt"}, {"old_string", "a"}, {"new_string", "b"}}}});
  ASSERT_TRUE(WIFEXITED(r.status)) << "the child was killed: " << r.status;
  ASSERT_EQ(WEXITSTATUS(r.status), 0) << r.out;
  // The read answers the start of the line with a note on its size; the edit refuses before reading.
  const std::string note = "…（这一行有 6442450944 字节，太长，只显示了开头 131072 字节）\n";
  const std::string read = fmt::format("false|{}|     1\t{}\n", 7 + kReadLineKeepBytes + note.size(), std::string(193, 'a'));
  const std::string too_big = "文件太大（6442450944 字节），不能用 edit 改；请改用 bash 处理";
  EXPECT_EQ(r.out, read + fmt::format("true|{}|{}\n", too_big.size(), too_big));
  EXPECT_EQ(fs::file_size(file), kSixGb);
}

TEST(FileToolsMemory, EditTakesFilesUpToItsLimit) {
  const fs::path dir = test::fresh_dir("limit");
  const ToolContext ctx = ToolContext::make(dir, "k-limit");
  sparse_text_file(dir, "over.txt", kEditMaxFileBytes + 1);
  sparse_text_file(dir, "at.txt", kEditMaxFileBytes);
  const Json change = {{"old_string", "zzz"}, {"new_string", "b"}};
  auto input = [&](const char* path) {
    Json j = change;
    j["path"] = path;
    return j;
  };
  const ToolOutcome over = tool_edit(ctx, input("over.txt"));
  EXPECT_TRUE(over.is_error);
  EXPECT_EQ(over.text, "文件太大（67108865 字节），不能用 edit 改；请改用 bash 处理");
  // At the limit the file is read and searched.
  const ToolOutcome at = tool_edit(ctx, input("at.txt"));
  EXPECT_TRUE(at.text.starts_with("在 " + (dir / "at.txt").string() + " 里没找到这段原文")) << at.text.substr(0, 200);
}

}  // namespace
}  // namespace velmo
