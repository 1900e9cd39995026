// Edits and writes of one file at the same moment: inside the process they take turns; a change by
// another program between a call's read (or its step's checkpoint) and its rename is never
// overwritten.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "support/test_env.h"
#include "tools/file_tools.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChangedTail = " 在这期间被别的程序改过，这次没动它，免得盖掉那些改动。请重新 read 一遍再决定怎么改。";

// Eight threads, each a sub-agent of its own, edit their own lines of one file at once; half of them
// reach it through a link to its folder. Every call reports one replacement and every one is there.
TEST(FileToolsRaces, ManyEditsOfOneFileAtOnceAllLand) {
  const fs::path ws = test::fresh_dir("ws");
  constexpr int kThreads = 8, kLinesEach = 6;
  std::string text;
  for (int i = 0; i < kThreads * kLinesEach; ++i) text += fmt::format("line {:03} of a shared file\n", i);
  test::write_file(ws / "d" / "shared.txt", text);
  fs::create_directory_symlink("d", ws / "alias");

  std::vector<std::vector<std::string>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const ToolContext ctx = ToolContext::make(ws, "k-races");
      const std::string path = t % 2 ? "alias/shared.txt" : "d/shared.txt";
      for (int j = 0; j < kLinesEach; ++j) {
        const int line = j * kThreads + t;
        const ToolOutcome o = tool_edit(ctx, {{"path", path},
                                              {"old_string", fmt::format("line {:03} of", line)},
                                              {"new_string", fmt::format("LINE {:03} by {} of", line, t)}});
        answers[t].push_back(o.is_error ? o.text : o.text.substr(0, o.text.find("（")));
      }
    });
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t)
    for (const std::string& a : answers[t]) EXPECT_EQ(a, "已替换 1 处") << "thread " << t;
  const std::string now = test::read_file_or_empty(ws / "d" / "shared.txt");
  for (int t = 0; t < kThreads; ++t)
    for (int j = 0; j < kLinesEach; ++j) {
      const int line = j * kThreads + t;
      EXPECT_NE(now.find(fmt::format("LINE {:03} by {} of a shared file\n", line, t)), std::string::npos) << line;
    }
  EXPECT_EQ(now.find("line "), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(ws / "alias"));
}

// The system's calls, with another program's writes of the target slipped in as the replacing
// write flushes its temporary file (after the read, before the rename): one write per entry of
// `changes`, in turn, then none.
class ChangedMidway : public FileCalls {
 public:
  ChangedMidway(fs::path target, std::vector<std::string> changes)
      : target_(std::move(target)), changes_(std::move(changes)) {}
  long read(int fd, char* data, size_t size) override { return system_file_calls().read(fd, data, size); }
  long write(int fd, const char* data, size_t size) override { return system_file_calls().write(fd, data, size); }
  int close(int fd) override { return system_file_calls().close(fd); }
  int fsync(int fd) override {
    if (next_ < changes_.size()) test::write_file(target_, changes_[next_++]);
    return system_file_calls().fsync(fd);
  }
  size_t made() const { return next_; }

 private:
  fs::path target_;
  std::vector<std::string> changes_;
  size_t next_ = 0;
};

TEST(FileToolsRaces, AnEditWhoseFileChangedBeforeItsRenameIsDoneAgainOrRefused) {
  struct Row {
    const char* fault;
    std::vector<std::string> changes;  // what the other program writes, one per pass
    bool checkpointed;                  // the edit runs after its step's checkpoint
    std::string result;                 // the file at the end
    std::string answer_head;            // the start of the tool's answer ("": the changed-meanwhile refusal)
  } rows[] = {
      {"a change beside the passage is kept, the edit done on it",
       {"alpha\nbeta\nadded elsewhere\n"}, false, "alpha\nBETA\nadded elsewhere\n", "已替换 1 处（起始第 2 行）"},
      {"the passage gone meanwhile: not found, the change kept",
       {"alpha\ngamma\n"}, false, "alpha\ngamma\n", "在 "},
      {"the passage twice meanwhile: ambiguous, the change kept",
       {"beta\nalpha\nbeta\n"}, false, "beta\nalpha\nbeta\n", "这段原文在 "},
      {"a file that keeps changing is left alone after three passes",
       {"alpha\nbeta\n1\n", "alpha\nbeta\n22\n", "alpha\nbeta\n333\n"}, false, "alpha\nbeta\n333\n", ""},
      {"after a checkpoint the edit is refused: its undo would drop the change",
       {"alpha\nbeta\nadded elsewhere\n"}, true, "alpha\nbeta\nadded elsewhere\n", ""},
  };
  for (const Row& r : rows) {
    const fs::path ws = test::fresh_dir("ws");
    const fs::path target = ws / "notes.txt";
    test::write_file(target, "alpha\nbeta\n");
    ToolContext ctx = ToolContext::make(ws, "k-midway");
    const Json input = {{"path", "notes.txt"}, {"old_string", "beta"}, {"new_string", "BETA"}};
    std::optional<StepFileHold> held;
    if (r.checkpointed) {
      held = hold_file_for_step(ctx, input);
      ASSERT_TRUE(held) << r.fault;
      ctx.step_file = held->identity;
    }
    ChangedMidway calls(target, r.changes);
    const ToolOutcome o = tool_edit_with(calls, ctx, input);
    EXPECT_EQ(calls.made(), r.changes.size()) << r.fault;
    EXPECT_EQ(test::read_file_or_empty(target), r.result) << r.fault;
    if (r.answer_head.empty()) {
      EXPECT_TRUE(o.is_error) << r.fault;
      EXPECT_EQ(o.text, target.string() + std::string(kChangedTail)) << r.fault;
    } else {
      EXPECT_EQ(o.is_error, r.answer_head.starts_with("在 ") || r.answer_head.starts_with("这段")) << r.fault;
      EXPECT_TRUE(o.text.starts_with(r.answer_head)) << r.fault << ": " << o.text;
    }
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(ws)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"notes.txt"}) << r.fault;  // no temporary left
  }
}

// An edit whose file another program changed between the step's checkpoint and the edit's read is
// refused: done on the new text, its undo would put back a copy older than what it replaced.
TEST(FileToolsRaces, AnEditWhoseFileChangedAfterItsCheckpointIsRefused) {
  const fs::path ws = test::fresh_dir("ws");
  const fs::path target = ws / "notes.txt";
  test::write_file(target, "alpha\nbeta\n");
  ToolContext ctx = ToolContext::make(ws, "k-before-read");
  const Json input = {{"path", "notes.txt"}, {"old_string", "beta"}, {"new_string", "BETA"}};
  std::optional<StepFileHold> held = hold_file_for_step(ctx, input);
  ASSERT_TRUE(held);
  ctx.step_file = held->identity;
  test::write_file(target, "alpha\nbeta\nthe user's own line\n");
  const ToolOutcome o = tool_edit(ctx, input);
  EXPECT_TRUE(o.is_error);
  EXPECT_EQ(o.text, target.string() + std::string(kChangedTail));
  EXPECT_EQ(test::read_file_or_empty(target), "alpha\nbeta\nthe user's own line\n");
}

// A write replaces the whole file: a change after its step's checkpoint, or during the write, is
// never replaced, a file that appeared meanwhile included.
TEST(FileToolsRaces, AWriteNeverReplacesAChangeMadeAfterItsCheckpoint) {
  struct Row {
    const char* fault;
    const char* before;     // nullptr: no file when the checkpoint is taken
    bool after_checkpoint;  // the change comes between checkpoint and write (else during the write)
  } rows[] = {
      {"changed after the checkpoint", "old\n", true},
      {"created after the checkpoint", nullptr, true},
      {"changed while the write flushes", "old\n", false},
      {"created while the write flushes", nullptr, false},
  };
  for (const Row& r : rows) {
    const fs::path ws = test::fresh_dir("ws");
    const fs::path target = ws / "sub" / "out.txt";
    if (r.before) test::write_file(target, r.before);
    ToolContext ctx = ToolContext::make(ws, "k-write");
    const Json input = {{"path", "sub/out.txt"}, {"content", "from the model\n"}};
    std::optional<StepFileHold> held = hold_file_for_step(ctx, input);
    ASSERT_TRUE(held) << r.fault;
    ctx.step_file = held->identity;
    if (r.after_checkpoint) test::write_file(target, "the user's own text\n");
    ChangedMidway calls(target, r.after_checkpoint ? std::vector<std::string>{} : std::vector<std::string>{"the user's own text\n"});
    const ToolOutcome o = tool_write_with(calls, ctx, input);
    EXPECT_TRUE(o.is_error) << r.fault;
    EXPECT_EQ(o.text, target.string() + std::string(kChangedTail)) << r.fault;
    EXPECT_EQ(test::read_file_or_empty(target), "the user's own text\n") << r.fault;
  }
  // Unchanged since its checkpoint, the write goes through.
  const fs::path ws = test::fresh_dir("ws");
  test::write_file(ws / "a.txt", "old\n");
  ToolContext ctx = ToolContext::make(ws, "k-write");
  const Json input = {{"path", "a.txt"}, {"content", "new\n"}};
  std::optional<StepFileHold> held = hold_file_for_step(ctx, input);
  ASSERT_TRUE(held);
  ctx.step_file = held->identity;
  EXPECT_FALSE(tool_write(ctx, input).is_error);
  EXPECT_EQ(test::read_file_or_empty(ws / "a.txt"), "new\n");
}

}  // namespace
}  // namespace velmo
