// Edits and undos of a hard-linked file when the disk is full, on a small file system of its own
// (a tmpfs mounted in a private mount namespace of a child process).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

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

constexpr const char* kNoMount = "<no mount>";

// Runs `fn` in a child with a 256 KiB tmpfs at `disk`; its answer, or kNoMount where the system
// refuses the mount.
std::string on_small_disk(const fs::path& disk, const std::function<std::string()>& fn) {
  return test::run_in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
      return kNoMount;
    return fn();
  });
}

// Takes every free byte of the file system that holds `dir`.
void fill(const fs::path& dir) {
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const std::string block(4096, '\0');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

// A file with a second name, holding `bytes`.
void linked_file(const fs::path& ws, const std::string& bytes) {
  test::write_file(ws / "shared.txt", bytes);
  fs::create_hard_link(ws / "shared.txt", ws / "other-name.txt");
}

// An undo that finds no room leaves the file as it was, not cut to what fitted, and says which
// file it could not put back.
TEST(FullDisk, AnUndoOfAHardLinkedFileThatDoesNotFitLeavesItWhole) {
  const fs::path base = test::fresh_dir("fulldisk");
  const fs::path disk = base / "disk";
  fs::create_directories(disk);
  const std::string big(20000, 'A');
  const std::string got = on_small_disk(disk, [&] {
    const fs::path ws = disk / "ws";
    const fs::path root = base / "checkpoints";  // on the roomy disk
    linked_file(ws, big);
    if (!record_exact_checkpoint(root, "s", ws, "edit", Json{{"path", "shared.txt"}})) return std::string("no record");
    if (!write_atomic(ws / "shared.txt", "short")) return std::string("no edit");
    fill(ws);
    auto r = restore_checkpoint(root, "s", ws, 1);
    if (!r) return "failed: " + r.error();
    return fmt::format("{}|{}|{}", r->not_undone, r->reasons.empty() ? "" : r->reasons[0],
                       test::read_file_or_empty(ws / "other-name.txt"));
  });
  if (got == kNoMount) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  EXPECT_EQ(got, fmt::format("1|shared.txt：{}|short", os_error_text(ENOSPC)));
}

// An edit whose backup cannot be written makes no record and says why, while the edit itself (in
// place, needing no new space) still goes through.
TEST(FullDisk, AnEditWhoseBackupDoesNotFitSaysSo) {
  const fs::path base = test::fresh_dir("fulldisk");
  const fs::path disk = base / "disk";
  fs::create_directories(disk);
  const std::string got = on_small_disk(disk, [&] {
    const fs::path ws = disk / "ws";
    const fs::path root = disk / "checkpoints";
    fs::create_directories(root / "s");
    linked_file(ws, std::string(20000, 'A'));
    fill(ws);
    auto r = record_exact_checkpoint(root, "s", ws, "edit", Json{{"path", "shared.txt"}});
    if (r) return std::string("recorded");
    const bool in_place = write_atomic(ws / "shared.txt", "short").has_value();
    return fmt::format("{}|{}|{}", r.error().starts_with("备份工作区时写盘失败（" + (root / "s").string()),
                       r.error().ends_with(os_error_text(ENOSPC)), in_place);
  });
  if (got == kNoMount) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  EXPECT_EQ(got, "true|true|true");
}

// A shell step on a small disk whose index cannot grow when the step is recorded, then a step
// after space came back; in a fresh copy of this program, since the workspace scan's threads do
// not survive a fork. Answers what the test looks at, or kNoMount.
const test::ChildEntry kHeldStep("full-disk-held-step", [](const std::vector<std::string>& args) -> std::string {
  const fs::path disk = args.at(0);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
    return kNoMount;
  const fs::path ws = disk / "ws";
  fakes::RecordingSink sink{"s"};
  const StepCheckpointScope scope{disk / "checkpoints", "s", ws, sink};
  test::write_file(ws / "a.txt", "a");
  auto snapshot = take_step_snapshot(scope, "bash", Json{{"command", "make"}}, StepTitle::command);
  if (!snapshot) return "no snapshot";
  const int fd = ::open((ws / "a.txt").c_str(), O_WRONLY | O_CLOEXEC);  // changed in place: no new room
  const bool changed = ::pwrite(fd, "b", 1, 0) == 1;
  ::close(fd);
  fill(disk);
  const std::string text = finish_wide_checkpoint(scope, "bash", *snapshot, "done");
  const size_t listed = read_checkpoint_index(scope.root, "s").size();
  // A start while the disk is still full does not take the held step for a cut one.
  if (!recover_checkpoints(scope.root, "s").empty()) return "recovered as cut";
  if (!fs::exists(checkpoint_step_mark(scope.root, "s", snapshot->backup.n))) return "its mark went";
  fs::remove(disk / "filler");
  // The next step writes the held record first.
  if (!record_exact_checkpoint(scope.root, "s", ws, "edit", Json{{"path", "a.txt"}})) return "no record";
  std::string order;
  for (const Checkpoint& c : read_checkpoint_index(scope.root, "s")) order += fmt::format("{}{} ", c.n, c.kind);
  return fmt::format("{}|{}|{}|{}", changed, text, listed, order);
});

// A shell step whose record finds the index unable to grow is kept and said: the tool result says
// it may not be undoable yet, and the record is written in its place once there is room.
TEST(FullDisk, AShellStepWhoseRecordDoesNotFitIsHeldAndWrittenInOrder) {
  const fs::path disk = test::fresh_dir("fulldisk") / "disk";
  fs::create_directories(disk);
  const std::string got = test::run_child_entry("full-disk-held-step", {disk.string()});
  if (got == kNoMount) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  EXPECT_EQ(got, fmt::format("true|done\n\n（这条命令改了文件：修改 a.txt。⚠️ 检查点记录没能写进磁盘（{}），先留在内存里，"
                             "能写时按原来的顺序补上；补上之前这一步**可能撤销不了**。）|0|1wide 2exact ",
                             os_error_text(ENOSPC)));
}

// A shell step begun on a full disk, cut before its end: its mark goes into the room its session
// kept, and the next start says that the step's changes were not recorded.
const test::ChildEntry kCutOnFullDisk("full-disk-cut-step", [](const std::vector<std::string>& args) -> std::string {
  const fs::path base = args.at(0);
  const fs::path disk = base / "disk";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
    return kNoMount;
  const fs::path ws = base / "ws";  // on the roomy disk
  fakes::RecordingSink sink{"s"};
  const StepCheckpointScope scope{disk / "checkpoints", "s", ws, sink};
  test::write_file(ws / "a.txt", "a");
  const Json input = {{"command", "make"}};
  auto first = take_step_snapshot(scope, "bash", input, StepTitle::command);  // while there is room
  if (!first) return "no snapshot";
  (void)finish_wide_checkpoint(scope, "bash", *first, "");
  fill(disk);
  {
    auto cut = take_step_snapshot(scope, "bash", input, StepTitle::command);
    if (!cut || !cut->backup.backed.empty()) return "a copy fitted";
    test::write_file(ws / "a.txt", "changed by the cut step");
  }  // the process ends here, as far as the step knows
  std::string said;
  for (const std::string& text : recover_checkpoints(scope.root, "s")) said += text + "|";
  const bool emptied = !read_reserved_mark(scope.root, "s").has_value();
  return fmt::format("{}{}", said, emptied);
});

TEST(FullDisk, AShellStepCutOnAFullDiskIsSaidAtTheNextStart) {
  const fs::path base = test::fresh_dir("fulldisk");
  fs::create_directories(base / "disk");
  const std::string got = test::run_child_entry("full-disk-cut-step", {base.string()});
  if (got == kNoMount) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  EXPECT_EQ(got, "上次第 1 步（bash make）没做完就中断了；当时没能留下备份，它改了什么没有记下来，需要的话请自己看一下工作区。|true");
}

}  // namespace
}  // namespace velmo
