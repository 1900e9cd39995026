// Checkpoint work cut short by a kill (at a named crash point of the probe program): the next
// session start records the shell step from the copies it left and finishes the undo, and says so
// once; whatever changed after the cut stays as it is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/index.h"
#include "checkpoint/marks.h"
#include "checkpoint/recovery.h"
#include "checkpoint/step.h"
#include "checkpoint/turn_steps.h"
#include "checkpoint/undo.h"
#include "core/fs.h"
#include "fakes/recording_sink.h"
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

  // The probe's shell step (it changes a.txt, deletes b.txt and makes c.txt; `other` it leaves),
  // killed once its tool ran.
  bool shell_step_cut(const std::string& other = "same.txt") {
    test::write_file(ws / "a.txt", "a before");
    test::write_file(ws / "b.txt", "b before");
    test::write_file(ws / other, "untouched");
    return killed_at("wide-step-after-tool", {"step"});
  }

  // A hand edit made after the cut: written again until its change time is later than the mark's
  // last refresh (a write within the same clock tick would count as before the cut).
  void edit_after_cut(const fs::path& mark, const std::string& rel, const std::string& text) const {
    struct stat m {};
    ASSERT_EQ(::stat(mark.c_str(), &m), 0) << mark;
    for (;;) {
      test::write_file(ws / rel, text);
      struct stat f {};
      ASSERT_EQ(::stat((ws / rel).c_str(), &f), 0);
      if (f.st_ctim.tv_sec > m.st_mtim.tv_sec ||
          (f.st_ctim.tv_sec == m.st_mtim.tv_sec && f.st_ctim.tv_nsec > m.st_mtim.tv_nsec))
        return;
    }
  }
  fs::path undo_mark() const { return root / "s" / "undo.json"; }

  std::string order() const {
    std::string out;
    for (const Checkpoint& c : read_checkpoint_index(root, "s")) out += std::to_string(c.n) + " ";
    return out;
  }
};

TEST(CheckpointRecovery, AShellStepKilledAfterItsToolRanBecomesAnInterruptedStep) {
  CutStore s;
  ASSERT_TRUE(s.shell_step_cut());
  EXPECT_TRUE(read_checkpoint_index(s.root, "s").empty());

  EXPECT_EQ(recover_checkpoints(s.root, "s"),
            std::vector<std::string>{
                "上次第 1 步（bash make）没做完就中断了，已按留下的备份记成检查点（3 个文件和备份不一样），需要时可以撤销。"});
  auto listed = read_checkpoint_index(s.root, "s");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].label, "bash make（改了 3 个文件）");
  EXPECT_EQ(listed[0].kind, "wide");
  EXPECT_EQ(listed[0].note, kInterruptedStepNote);
  EXPECT_EQ(listed[0].files, (std::vector<FileState>{{"a.txt", "backed", "changed"},
                                                     {"b.txt", "backed", "gone"},
                                                     {"c.txt", "absent", "new"}}));
  EXPECT_TRUE(recover_checkpoints(s.root, "s").empty());  // said once
  EXPECT_FALSE(fs::exists(checkpoint_files_dir(s.root, "s", 1) / "same.txt"));  // unchanged: its copy goes

  EXPECT_EQ(checkpoint_undo(s.root, "s", s.ws, std::nullopt), "已撤销到第 1 步之前（bash make（改了 3 个文件））");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "a.txt"), "a before");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "b.txt"), "b before");
  EXPECT_FALSE(fs::exists(s.ws / "c.txt"));  // made by the step: it goes as a finished step's would
  // The undone step's folder still holds its copies: its number is not given again.
  EXPECT_EQ(reserve_checkpoint_number(s.root, "s"), 2u);
}

// Files changed by hand between the kill and the next start never join the cut step, whether the
// command touched them or not, and no undo takes them back.
TEST(CheckpointRecovery, AShellStepCutShortLeavesWhatWasChangedAfterTheCut) {
  CutStore s;
  ASSERT_TRUE(s.shell_step_cut("notes.txt"));
  const fs::path mark = checkpoint_step_mark(s.root, "s", 1);
  s.edit_after_cut(mark, "notes.txt", "notes by hand");  // never touched by the command
  s.edit_after_cut(mark, "c.txt", "c by hand");          // made by the command, then edited

  EXPECT_EQ(recover_checkpoints(s.root, "s"),
            std::vector<std::string>{"上次第 1 步（bash make）没做完就中断了，已按留下的备份记成检查点（2 个文件和备份不一样），"
                                     "需要时可以撤销。c.txt、notes.txt 在中断之后又被改过，没有动它。"});
  auto listed = read_checkpoint_index(s.root, "s");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].files, (std::vector<FileState>{{"a.txt", "backed", "changed"}, {"b.txt", "backed", "gone"}}));

  ASSERT_TRUE(checkpoint_undo(s.root, "s", s.ws, 1));
  EXPECT_EQ(test::read_file_or_empty(s.ws / "a.txt"), "a before");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "b.txt"), "b before");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "notes.txt"), "notes by hand");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "c.txt"), "c by hand");
}

// While its work runs, a mark is refreshed by itself (about every second), so a long step's changes
// count as made before a cut that comes later.
TEST(CheckpointRecovery, ARunningMarkIsRefreshedWhileItsWorkRuns) {
  const fs::path mark = test::fresh_dir("mark") / "1.step";
  test::write_file(mark, "{}");
  const timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, mark.c_str(), old_times, 0), 0);
  const RunningMark running(mark);
  EXPECT_TRUE(is_mark_running(mark));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (mark_refresh_time(mark)->tv_sec == 1000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(mark_refresh_time(mark)->tv_sec, 1000);
}

// A step this process still runs is not taken for a cut one: its copies stay for its own record.
TEST(CheckpointRecovery, AStepStillRunningIsLeftToItself) {
  CutStore s;
  test::write_file(s.ws / "a.txt", "a before");
  test::write_file(s.ws / "b.txt", "b before");
  auto backup = backup_step_files(s.root, "s", s.ws, {}, "");
  ASSERT_TRUE(backup);
  mark_wide_step_running(s.root, "s", s.ws, "bash", "bash make", *backup);
  test::write_file(s.ws / "a.txt", "a by the step");

  EXPECT_TRUE(recover_checkpoints(s.root, "s").empty());
  EXPECT_TRUE(read_checkpoint_index(s.root, "s").empty());
  EXPECT_TRUE(fs::exists(checkpoint_files_dir(s.root, "s", 1) / "b.txt"));

  auto record = complete_step_checkpoint(s.root, "s", s.ws, "bash", "bash make", *backup);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->files, (std::vector<FileState>{{"a.txt", "backed", "changed"}}));
  EXPECT_EQ(s.order(), "1 ");
  EXPECT_FALSE(fs::exists(checkpoint_step_mark(s.root, "s", 1)));
}

// A cut step recorded after later steps takes its place by number, so an undo of the last step
// takes back only that one.
TEST(CheckpointRecovery, ARecoveredStepTakesItsPlaceByNumber) {
  CutStore s;
  ASSERT_TRUE(s.shell_step_cut());
  ASSERT_TRUE(record_exact_checkpoint(s.root, "s", s.ws, "edit", Json{{"path", "a.txt"}}));  // step 2
  test::write_file(s.ws / "a.txt", "a by step 2");
  EXPECT_EQ(s.order(), "2 ");

  EXPECT_EQ(recover_checkpoints(s.root, "s").size(), 1u);
  EXPECT_EQ(s.order(), "1 2 ");
  EXPECT_EQ(checkpoint_undo(s.root, "s", s.ws, std::nullopt), "已撤销到第 2 步之前（edit a.txt）");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "a.txt"), "changed by the step");
  EXPECT_EQ(s.order(), "1 ");
}

// A tool that ends by an exception ends its step like any other end: recorded, its mark gone.
TEST(CheckpointRecovery, AStepWhoseToolThrowsIsRecordedAsItEnds) {
  CutStore s;
  test::write_file(s.ws / "a.txt", "a before");
  fakes::RecordingSink sink{"s"};
  const StepCheckpointScope scope{s.root, "s", s.ws, sink};
  try {
    WideStep step(scope, "bash", take_step_snapshot(scope, "bash", Json{{"command", "make"}}, StepTitle::command));
    test::write_file(s.ws / "a.txt", "a by the tool");
    throw std::runtime_error("the tool broke");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(s.order(), "1 ");
  EXPECT_FALSE(fs::exists(checkpoint_step_mark(s.root, "s", 1)));
  EXPECT_TRUE(recover_checkpoints(s.root, "s").empty());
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

// Files changed by hand between the kill of an undo and the next start stay as they are, whether
// the undo had put them back already or not; the rest of the undo is finished, and no later undo
// takes the hand edits back.
TEST(CheckpointRecovery, AnUndoCutShortLeavesWhatWasChangedAfterTheCut) {
  CutStore s;
  for (const char* rel : {"a.txt", "b.txt", "c.txt"}) {
    test::write_file(s.ws / rel, std::string(rel) + " 0");
    ASSERT_TRUE(record_exact_checkpoint(s.root, "s", s.ws, "edit", Json{{"path", rel}}));
    test::write_file(s.ws / rel, std::string(rel) + " edited");
  }
  ASSERT_TRUE(s.killed_at("undo-put-back", {"undo", "1"}));  // c.txt (step 3) was put back
  EXPECT_EQ(test::read_file_or_empty(s.ws / "c.txt"), "c.txt 0");
  s.edit_after_cut(s.undo_mark(), "c.txt", "c by hand");
  s.edit_after_cut(s.undo_mark(), "a.txt", "a by hand");

  EXPECT_EQ(recover_checkpoints(s.root, "s"),
            std::vector<std::string>{"上次退回第 1 步之前的撤销没做完就中断了，刚才已经补完（恢复了 1 处文件）；"
                                     "a.txt、c.txt 在中断之后又被改过，没有动它"});
  EXPECT_EQ(test::read_file_or_empty(s.ws / "a.txt"), "a by hand");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "b.txt"), "b.txt 0");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "c.txt"), "c by hand");
  EXPECT_EQ(s.order(), "");
  EXPECT_FALSE(fs::exists(s.undo_mark()));
  EXPECT_FALSE(checkpoint_undo(s.root, "s", s.ws, std::nullopt));
  EXPECT_EQ(test::read_file_or_empty(s.ws / "a.txt"), "a by hand");
}

// A cut undo after which a step was recorded is not finished over that step: it is said, and the
// rest is left to the user.
TEST(CheckpointRecovery, ACutUndoWithAStepAfterItIsOnlySaid) {
  CutStore s;
  for (const char* rel : {"a.txt", "b.txt"}) {
    test::write_file(s.ws / rel, std::string(rel) + " 0");
    ASSERT_TRUE(record_exact_checkpoint(s.root, "s", s.ws, "edit", Json{{"path", rel}}));
    test::write_file(s.ws / rel, std::string(rel) + " edited");
  }
  ASSERT_TRUE(s.killed_at("undo-put-back", {"undo", "1"}));
  ASSERT_TRUE(record_exact_checkpoint(s.root, "s", s.ws, "edit", Json{{"path", "a.txt"}}));
  test::write_file(s.ws / "a.txt", "a by step 3");

  EXPECT_EQ(recover_checkpoints(s.root, "s"),
            std::vector<std::string>{"上次退回第 1 步之前的撤销没做完就中断了；之后又记了新的步骤，没有再补做，"
                                     "免得把后来的改动退回去。需要的话请自己再撤销一次。"});
  EXPECT_EQ(test::read_file_or_empty(s.ws / "a.txt"), "a by step 3");
  EXPECT_EQ(s.order(), "1 2 3 ");
  EXPECT_TRUE(recover_checkpoints(s.root, "s").empty());
}

// An undo whose index cannot be rewritten (a file-size limit) says so, naming what it could not put
// back; it is never done again by itself: after new work, the next start and the next undo keep it.
TEST(CheckpointRecovery, AFailedUndoIsNeverDoneAgain) {
  CutStore s;
  // Index lines longer than the limit, copies shorter, one file longer.
  const std::string tool(3000, 't');
  const std::pair<const char*, std::string> files[] = {{"a.txt", "a0"}, {"b.txt", "b0"}, {"big.txt", std::string(5000, 'B')}};
  for (const auto& [rel, before] : files) {
    test::write_file(s.ws / rel, before);
    ASSERT_TRUE(record_exact_checkpoint(s.root, "s", s.ws, tool, Json{{"path", rel}}));
    test::write_file(s.ws / rel, "edited");
  }
  const std::string failed = test::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit{2048, 2048};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = restore_checkpoint(s.root, "s", s.ws, 2);
    return r ? std::string("undone") : r.error();
  });
  EXPECT_EQ(failed, "撤销没能做完：检查点记录写不进去（" + os_error_text(EFBIG) +
                        "）；没有放回去的文件：big.txt；已经放回 1 处文件，检查点记录还是撤销前的样子");
  EXPECT_FALSE(fs::exists(s.undo_mark()));
  EXPECT_EQ(test::read_file_or_empty(s.ws / "b.txt"), "b0");

  ASSERT_TRUE(record_exact_checkpoint(s.root, "s", s.ws, "edit", Json{{"path", "b.txt"}}));  // new work
  test::write_file(s.ws / "b.txt", "b newer");
  EXPECT_TRUE(recover_checkpoints(s.root, "s").empty());
  EXPECT_EQ(test::read_file_or_empty(s.ws / "b.txt"), "b newer");
  EXPECT_EQ(s.order(), "1 2 3 4 ");
  EXPECT_EQ(checkpoint_undo(s.root, "s", s.ws, std::nullopt), "已撤销到第 4 步之前（edit b.txt）");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "b.txt"), "b0");
  EXPECT_EQ(test::read_file_or_empty(s.ws / "a.txt"), "edited");
}

// A finished undo, a new step, then a start: nothing is done again.
TEST(CheckpointRecovery, AFinishedUndoThenANewStepLeavesTheStepAlone) {
  CutStore s;
  test::write_file(s.ws / "a.txt", "a0");
  ASSERT_TRUE(record_exact_checkpoint(s.root, "s", s.ws, "edit", Json{{"path", "a.txt"}}));
  test::write_file(s.ws / "a.txt", "a1");
  ASSERT_TRUE(checkpoint_undo(s.root, "s", s.ws, 1));
  ASSERT_TRUE(record_exact_checkpoint(s.root, "s", s.ws, "edit", Json{{"path", "a.txt"}}));
  test::write_file(s.ws / "a.txt", "a2");
  EXPECT_TRUE(recover_checkpoints(s.root, "s").empty());
  EXPECT_EQ(test::read_file_or_empty(s.ws / "a.txt"), "a2");
  EXPECT_EQ(s.order(), "2 ");
}

// What a recovery at the application's start did is said by the session's next start, once.
TEST(CheckpointRecovery, TheApplicationsStartRecoversEverySessionAndItsNextStartSaysSo) {
  CutStore s;
  ASSERT_TRUE(s.shell_step_cut());
  const std::string said =
      "上次第 1 步（bash make）没做完就中断了，已按留下的备份记成检查点（3 个文件和备份不一样），需要时可以撤销。";
  EXPECT_EQ(recover_all_checkpoints(s.root), std::vector<std::string>{"s：" + said});
  EXPECT_EQ(s.order(), "1 ");
  EXPECT_TRUE(recover_all_checkpoints(s.root).empty());
  EXPECT_EQ(recover_checkpoints(s.root, "s"), std::vector<std::string>{said});
  EXPECT_TRUE(recover_checkpoints(s.root, "s").empty());
}

}  // namespace
}  // namespace velmo
