// Checkpoint work cut short by a kill (at a named crash point of the probe program): the next
// session start records the shell step from the copies it left and finishes the undo, and says so once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checkpoint/index.h"
#include "checkpoint/recovery.h"
#include "checkpoint/step.h"
#include "checkpoint/undo.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

struct CutStore {
  fs::path base = test::fresh_dir("recovery");
  fs::path root = base / "checkpoints";
  fs::path ws = base / "ws";
  CutStore() { fs::create_directories(ws); }

  // Runs the probe until it kills itself at `point`; answers whether it did.
  bool killed_at(const std::string& point, std::vector<std::string> args) {
    args.insert(args.begin() + 1, {root.string(), "s", ws.string()});
    std::vector<char*> argv{const_cast<char*>(VELMO_CHECKPOINT_PROBE)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("VELMO_CRASH_AT", point.c_str(), 1);
      ::execv(VELMO_CHECKPOINT_PROBE, argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

TEST(CheckpointRecovery, AShellStepKilledAfterItsToolRanBecomesAnInterruptedStep) {
  CutStore s;
  test::write_file(s.ws / "a.txt", "a before");
  test::write_file(s.ws / "b.txt", "b before");
  test::write_file(s.ws / "same.txt", "untouched");
  ASSERT_TRUE(s.killed_at("wide-step-after-tool", {"step"}));
  EXPECT_TRUE(read_checkpoint_index(s.root, "s").empty());

  EXPECT_EQ(recover_checkpoints(s.root, "s"),
            std::vector<std::string>{
                "上次第 1 步（bash make）没做完就中断了，已按留下的备份记成检查点（2 个文件和备份不一样），需要时可以撤销。"});
  auto listed = read_checkpoint_index(s.root, "s");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].label, "bash make（改了 2 个文件）");
  EXPECT_EQ(listed[0].kind, "wide");
  EXPECT_EQ(listed[0].note, kInterruptedStepNote);
  EXPECT_EQ(listed[0].files, (std::vector<FileState>{{"a.txt", "backed", "changed"}, {"b.txt", "backed", "gone"}}));
  EXPECT_TRUE(recover_checkpoints(s.root, "s").empty());  // said once
  EXPECT_FALSE(fs::exists(checkpoint_files_dir(s.root, "s", 1) / "same.txt"));  // unchanged: its copy goes

  EXPECT_EQ(checkpoint_undo(s.root, "s", s.ws, std::nullopt), "已撤销到第 1 步之前（bash make（改了 2 个文件））");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "a.txt"), "a before");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "b.txt"), "b before");
  // The undone step's folder still holds its copies: its number is not given again.
  EXPECT_EQ(reserve_checkpoint_number(s.root, "s"), 2u);
}

TEST(CheckpointRecovery, AnUndoKilledHalfwayIsFinishedAtTheNextStart) {
  CutStore s;
  test::write_file(s.ws / "a.txt", "a0");
  fs::create_hard_link(s.ws / "a.txt", s.ws / "a-link.txt");
  test::write_file(s.ws / "b.txt", "b0");
  for (const char* rel : {"a.txt", "b.txt"}) {
    ASSERT_TRUE(record_exact_checkpoint(s.root, "s", s.ws, "edit", Json{{"path", rel}}));
    test::write_file(s.ws / rel, std::string(rel) + " edited");
  }
  // Killed after the first file put back (b, of the newest step): a is still the edited text.
  ASSERT_TRUE(s.killed_at("undo-put-back", {"undo", "1"}));
  EXPECT_EQ(test::read_file_or_empty(s.ws / "b.txt"), "b0");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "a.txt"), "a.txt edited");

  EXPECT_EQ(recover_checkpoints(s.root, "s"),
            std::vector<std::string>{"上次退回第 1 步之前的撤销没做完就中断了，刚才已经补完（恢复了 2 处文件）"});
  EXPECT_EQ(test::read_file_or_empty(s.ws / "a-link.txt"), "a0");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "b.txt"), "b0");
  EXPECT_TRUE(read_checkpoint_index(s.root, "s").empty());
  EXPECT_TRUE(recover_checkpoints(s.root, "s").empty());
}

}  // namespace
}  // namespace velmo
