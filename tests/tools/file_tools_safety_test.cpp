// What read, write and edit leave outside and around the file they touch: nothing through a folder
// swapped for a link mid-call, the replaced file's mode and hard links, no temporary file behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/data_root.h"
#include "core/temp_files.h"
#include "support/test_env.h"
#include "tools/file_foundations.h"
#include "tools/file_tools.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_below(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

TEST(FileToolsSafety, AFolderSwappedForALinkMidCallNeverLetsReadWriteOrEditOut) {
  const fs::path ws = test::fresh_dir("ws");
  const fs::path outside = test::fresh_dir("outside");
  test::write_file(ws / "d" / "r.txt", "inside\n");
  test::write_file(ws / "d" / "e.txt", "alpha\n");
  test::write_file(outside / "r.txt", "outside\n");
  test::write_file(outside / "e.txt", "alpha\n");
  fs::create_directory_symlink(outside, ws / "l");
  const ToolContext ctx = ToolContext::make(ws, "k-swap");

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load())
      if (::renameat2(AT_FDCWD, (ws / "d").c_str(), AT_FDCWD, (ws / "l").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  int reads = 0, writes = 0, edits = 0;
  for (int i = 0; i < 105 || ((reads == 0 || writes == 0 || edits == 0) && i < 100000); ++i) {
    const ToolOutcome r = tool_read(ctx, {{"path", "d/r.txt"}});
    EXPECT_EQ(r.text.find("outside"), std::string::npos) << r.text;
    if (!r.is_error) ++reads;
    if (!tool_write(ctx, {{"path", "d/w.txt"}, {"content", fmt::format("{}\n", i)}}).is_error) ++writes;
    if (!tool_edit(ctx, {{"path", "d/e.txt"}, {"old_string", "alpha"}, {"new_string", "alpha!"}}).is_error) ++edits;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(reads, 0);
  EXPECT_GT(writes, 0);
  EXPECT_GT(edits, 0);
  // Outside: the two files as they were, no new file, no temporary.
  EXPECT_EQ(names_below(outside), (std::set<std::string>{"e.txt", "r.txt"}));
  EXPECT_EQ(test::read_file_or_empty(outside / "r.txt"), "outside\n");
  EXPECT_EQ(test::read_file_or_empty(outside / "e.txt"), "alpha\n");
  // Inside: the real folder holds what the tools wrote, and no temporary either.
  const fs::path real = fs::is_symlink(ws / "d") ? ws / "l" : ws / "d";
  EXPECT_EQ(names_below(real), (std::set<std::string>{"e.txt", "r.txt", "w.txt"}));
}

TEST(FileToolsSafety, WriteAndEditKeepModeAndHardLinks) {
  const fs::path ws = test::fresh_dir("ws");
  const ToolContext ctx = ToolContext::make(ws, "k-modes");
  const struct {
    const char* name;
    unsigned mode;
    bool linked;
  } rows[] = {{"secret.env", 0600, false}, {"run.sh", 0755, false}, {"shared.txt", 0644, true}};
  for (const auto& r : rows) {
    const fs::path p = ws / r.name;
    test::write_file(p, "KEY=one\n");
    ASSERT_EQ(::chmod(p.c_str(), r.mode), 0);
    if (r.linked) fs::create_hard_link(p, ws / "elsewhere.txt");
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);

    ASSERT_FALSE(tool_write(ctx, {{"path", r.name}, {"content", "KEY=two\n"}}).is_error) << r.name;
    const ToolOutcome e = tool_edit(ctx, {{"path", r.name}, {"old_string", "two"}, {"new_string", "three"}});
    ASSERT_FALSE(e.is_error) << r.name << ": " << e.text;
    struct stat after {};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, r.mode) << r.name;
    EXPECT_EQ(test::read_file_or_empty(p), "KEY=three\n") << r.name;
    if (r.linked) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(test::read_file_or_empty(ws / "elsewhere.txt"), "KEY=three\n");
    }
  }
  EXPECT_EQ(names_below(ws), (std::set<std::string>{"elsewhere.txt", "run.sh", "secret.env", "shared.txt"}));
}

TEST(FileToolsSafety, AWriteKilledMidwayLeavesNoTemporaryAfterTheNextWrite) {
  const fs::path ws = test::fresh_dir("ws");
  const ToolContext ctx = ToolContext::make(ws, "k-kill");
  const std::string big(8 << 20, 'x');
  auto temporaries = [&] {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(ws)) n += is_temp_name(e.path().filename().string());
    return n;
  };
  // A writer child killed while its temporary file exists, until one is left behind.
  while (temporaries() == 0) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) (void)tool_write(ctx, {{"path", "big.txt"}, {"content", big}});
    }
    while (temporaries() == 0) ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the writer ended by itself";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_FALSE(tool_write(ctx, {{"path", "big.txt"}, {"content", "small\n"}}).is_error);
  EXPECT_EQ(names_below(ws), std::set<std::string>{"big.txt"});
  EXPECT_EQ(test::read_file_or_empty(ws / "big.txt"), "small\n");
}

// A name as long as the system allows (255 bytes; 85 Chinese characters) is written and edited
// like any other.
TEST(FileToolsSafety, TheLongestFileNameCanBeWrittenAndEdited) {
  const fs::path ws = test::fresh_dir("ws");
  const ToolContext ctx = ToolContext::make(ws, "k-long");
  std::string chinese;
  for (int i = 0; i < 85; ++i) chinese += "长";
  for (const std::string& name : {std::string(255, 'n'), chinese}) {
    const ToolOutcome w = tool_write(ctx, {{"path", name}, {"content", "alpha\n"}});
    ASSERT_FALSE(w.is_error) << w.text;
    const ToolOutcome e = tool_edit(ctx, {{"path", name}, {"old_string", "alpha"}, {"new_string", "beta"}});
    ASSERT_FALSE(e.is_error) << e.text;
    EXPECT_EQ(test::read_file_or_empty(ws / name), "beta\n");
  }
  EXPECT_EQ(names_below(ws), (std::set<std::string>{std::string(255, 'n'), chinese}));
}

// When a session starts, what killed writes left in its working folder (at any depth, in either
// name shape) and in the skills folder goes; a running writer's file, a name that only looks alike
// and the folders the walk skips stay.
TEST(FileToolsSafety, ASessionStartSweepsStaleTemporariesOfItsFolders) {
  const fs::path ws = test::fresh_dir("ws");
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string fresh = fmt::format(".velmo-tmp-{:08x}{:016x}", gone, 1);
  const std::string old = fmt::format(".notes.md.velmo-tmp-{}-5-0", gone);
  const std::string running = fmt::format(".velmo-tmp-{:08x}{:016x}", ::getppid(), 2);
  const fs::path skills = claude_home_dir() / "skills" / fmt::format("sweep-{}", ws.filename().string());
  const fs::path stale[] = {ws / fresh, ws / "src" / "deep" / old, skills / fresh};
  const fs::path kept[] = {ws / running, ws / ".velmo-tmp-notes", ws / "node_modules" / fresh, ws / "notes.md"};
  for (const auto& p : stale) test::write_file(p, "partial");
  for (const auto& p : kept) test::write_file(p, "partial");
  EXPECT_GE(sweep_session_folders(ws), 3u);
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace velmo
