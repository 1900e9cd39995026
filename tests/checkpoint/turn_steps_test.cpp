// The turn's side of step checkpoints: step titles, the change note for the model and the
// "checkpoint" events of recorded steps.
#include "checkpoint/turn_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>

#include "fakes/recording_sink.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Runs of whitespace, the ideographic space U+3000 included, become one space and the ends are
// trimmed; then the command is cut after 60 characters and gets "…". The limit counts characters,
// not bytes: the row of 61 "中" (183 bytes) keeps 60 of them. A missing, blank or non-string
// command gives the placeholder.
TEST(StepTitle, BashCommandsAreSqueezedAndCut) {
  const std::string sixty(60, 'x');
  struct Row {
    std::string name;
    Json input;
    std::string title;
    // This argument, not the tool's name, selects the title: "sh" is titled by its command like
    // "bash", while the mcp row shows its bare name although its input has a command.
    StepTitle by = StepTitle::command;
  } rows[] = {
      {"bash", Json{{"command", "npm   test"}}, "bash npm test"},
      {"bash", Json{{"command", " \t\n ls\u3000-la \n"}}, "bash ls -la"},
      {"bash", Json{{"command", sixty}}, "bash " + sixty},
      {"bash", Json{{"command", sixty + "y"}}, "bash " + sixty + "…"},
      {"bash", Json{{"command", std::string(70, 'z')}}, "bash " + std::string(60, 'z') + "…"},
      {"bash", Json{{"command", fmt::format("{:中>61}", "")}}, "bash " + fmt::format("{:中>60}", "") + "…"},
      {"bash", Json{{"command", "   "}}, "bash （空命令）"},
      {"bash", Json{{"command", 5}}, "bash （空命令）"},
      {"bash", Json::array(), "bash （空命令）"},
      {"mcp__fs__write", Json{{"command", "x"}}, "mcp__fs__write", StepTitle::tool_name},
      {"sh", Json{{"command", "a  b"}}, "sh a b"},
  };
  for (const auto& r : rows) EXPECT_EQ(step_title(r.name, r.input, r.by), r.title) << r.input.dump();

  // Entries that are not strings are skipped and the rest keep their order.
  EXPECT_EQ(declared_touches(Json{{"touches", {"a", 1, "b", nullptr}}}), (std::vector<std::string>{"a", "b"}));
  // A bare string is not taken as a list of one.
  EXPECT_TRUE(declared_touches(Json{{"touches", "a"}}).empty());
  EXPECT_TRUE(declared_touches(Json::array()).empty());
}

// Just the files and the note vary between cases, as the change note is checked against these two.
Checkpoint wide(std::vector<FileState> files, std::string note = "") {
  Checkpoint c;
  c.n = 4;
  c.tool = "bash";
  c.label = "l";
  c.files = std::move(files);
  c.kind = "wide";
  c.note = std::move(note);
  return c;
}

TEST(ChangeNote, VerbsCountAndUndoLine) {
  // f00 is new, f01 is gone and the other ten are changed, so one list covers the three verbs. The
  // verb follows the third field; whether a file can be undone follows the second.
  std::vector<FileState> twelve;
  for (int i = 0; i < 12; ++i)
    twelve.push_back({fmt::format("f{:02}", i), i == 0 ? "absent" : "backed", i == 0 ? "new" : i == 1 ? "gone" : "changed"});
  EXPECT_EQ(wide_change_note(wide(twelve)),
            "\n\n（这条命令改了文件：新增 f00、删除 f01、修改 f02、修改 f03、修改 f04、修改 f05、修改 f06、修改 f07"
            "…等 12 个。已经存了检查点，需要时可以撤销。）");

  // Eight names is the most the note lists. At eight there is no "…等", at nine the ninth name
  // drops out, and the number shown is the total 9, not the one left out.
  std::vector<FileState> eight(twelve.begin(), twelve.begin() + 8);
  EXPECT_EQ(wide_change_note(wide(eight)).find("等"), std::string::npos);
  std::vector<FileState> nine(twelve.begin(), twelve.begin() + 9);
  EXPECT_NE(wide_change_note(wide(nine)).find("修改 f07…等 9 个。"), std::string::npos);

  // With every file "unknown" nothing can be put back, so the note says the step is report-only.
  EXPECT_EQ(wide_change_note(wide({{"a", "unknown", "changed"}, {"b", "unknown", "gone"}}, "备份工作区时写盘失败")),
            "\n\n（这条命令改了文件：修改 a、删除 b。⚠️ 备份工作区时写盘失败，这次**只报告、不能撤销**。）");
  // A mixed step is counted by state: "a" is unknown, so 1 cannot be undone; "b" has a copy and
  // "c" did not exist before, which needs no copy since undoing deletes it, so 2 can.
  EXPECT_EQ(wide_change_note(wide({{"a", "unknown", "changed"}, {"b", "backed", "changed"}, {"c", "absent", "new"}},
                                  "有 1 个文件超过 128 MB，没有备份")),
            "\n\n（这条命令改了文件：修改 a、修改 b、新增 c。⚠️ 有 1 个文件超过 128 MB，没有备份；其中 1 个没备份到、撤销不了，"
            "另外 2 个能撤销。）");
  // Held in memory with its backup failed: both are said.
  EXPECT_EQ(wide_change_note(wide({{"a", "unknown", "changed"}}, "备份工作区时写盘失败"), "No space left on device"),
            "\n\n（这条命令改了文件：修改 a。⚠️ 检查点记录没能写进磁盘（No space left on device），先留在内存里，"
            "能写时按原来的顺序补上；补上之前这一步**可能撤销不了**。⚠️ 备份工作区时写盘失败，这次**只报告、不能撤销**。）");
}

// Members are initialised in the order they are declared, so base, ws and sink must stay above
// scope, which is built from them. The constructor creates the workspace folder but not the
// checkpoint folder.
struct Scope {
  fs::path base = test::fresh_dir("turnstep");
  fs::path ws = base / "ws";
  fakes::RecordingSink sink{"sess-1"};
  StepCheckpointScope scope{base / "checkpoints", "sess-1", ws, sink};
  Scope() { fs::create_directories(ws); }
};

TEST(StepHooks, ExactCheckpointReportsItsStep) {
  Scope s;
  test::write_file(s.ws / "a.txt", "old");
  // Taken while a.txt still holds its old text: an exact checkpoint has to come before the tool
  // changes the file.
  take_exact_checkpoint(s.scope, "edit", Json{{"path", "a.txt"}, {"old_string", "o"}});
  // This path leaves the workspace, so it adds no event and the count below stays at one.
  take_exact_checkpoint(s.scope, "write", Json{{"path", "../out.txt"}});
  const auto events = s.sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "checkpoint");
  EXPECT_EQ(events[0].sub, "");
  // The whole dump is compared, so an added or renamed field in the event fails here.
  EXPECT_EQ(events[0].raw.dump(), R"({"n":1,"path":"a.txt","tool":"edit","type":"checkpoint"})");
}

// A file's backup that cannot be written leaves the step without a record; the note for its result
// says so, while a path that is not kept by design (outside the workspace) gets none.
TEST(StepHooks, AnExactStepWhoseBackupCannotBeWrittenSaysItCannotBeUndone) {
  Scope s;
  test::write_file(s.ws / "a.txt", "old");
  // A successful step first, to show that the empty note means success and that the later failure
  // comes from the blocked folder.
  EXPECT_EQ(take_exact_checkpoint(s.scope, "edit", Json{{"path", "a.txt"}, {"old_string", "o"}}), "");
  fs::remove_all(s.base / "checkpoints");
  // With a regular file at this path nothing can be created beneath it. Unlike removed write
  // permission, this also stops a test run as root.
  test::write_file(s.base / "checkpoints", "a file where the folder goes");
  const std::string note = take_exact_checkpoint(s.scope, "edit", Json{{"path", "a.txt"}, {"old_string", "o"}});
  EXPECT_TRUE(note.starts_with("\n\n（⚠️ 备份工作区时写盘失败（" + (s.base / "checkpoints").string())) << note;
  EXPECT_TRUE(note.ends_with("，这次改动**不能撤销**。）")) << note;
  // new.txt does not exist, so there is no old text to copy, yet the step still has to say that it
  // cannot be undone.
  EXPECT_EQ(take_exact_checkpoint(s.scope, "write", Json{{"path", "new.txt"}}).empty(), false);
  EXPECT_EQ(take_exact_checkpoint(s.scope, "write", Json{{"path", "../out.txt"}}), "");
  EXPECT_EQ(s.sink.events().size(), 1u);  // only the first step was recorded
}

TEST(StepHooks, WideStepAppendsTheChangeNoteAndReports) {
  Scope s;
  test::write_file(s.ws / "a.txt", "old");
  // The snapshot is the "before" side and must be taken ahead of the command;
  // finish_wide_checkpoint compares the workspace with it. The title is fixed here too, from the
  // command's input.
  auto snap = take_step_snapshot(s.scope, "bash", Json{{"command", "npm   test"}}, StepTitle::command);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->label, "bash npm test");

  // Nothing changed: the text comes back as it was, and nothing is reported.
  EXPECT_EQ(finish_wide_checkpoint(s.scope, "bash", *snap, "out"), "out");
  EXPECT_TRUE(s.sink.events().empty());

  // A new snapshot serves as the baseline of the second command.
  snap = take_step_snapshot(s.scope, "bash", Json{{"command", "npm   test"}}, StepTitle::command);
  ASSERT_TRUE(snap);
  const auto t = fs::last_write_time(s.ws / "a.txt");
  test::write_file(s.ws / "a.txt", "new!");
  // Moves the time 3 seconds past the old one, so the change shows in the timestamp even if both
  // writes fall within one tick of the file system's clock. The size differs as well, 3 bytes
  // against 4.
  fs::last_write_time(s.ws / "a.txt", t + std::chrono::seconds(3));
  test::write_file(s.ws / "b.txt", "b");
  EXPECT_EQ(finish_wide_checkpoint(s.scope, "bash", *snap, "out"),
            "out\n\n（这条命令改了文件：修改 a.txt、新增 b.txt。已经存了检查点，需要时可以撤销。）");
  const auto events = s.sink.events();
  ASSERT_EQ(events.size(), 1u);
  // The step has n 1 because the unchanged run before it recorded nothing and used up no number.
  // The label is the snapshot's title with the file count added, and path stays empty as the files
  // are listed under "files".
  EXPECT_EQ(events[0].raw.dump(),
            R"({"count":2,"files":[{"after":"changed","rel":"a.txt","state":"backed"},)"
            R"({"after":"new","rel":"b.txt","state":"absent"}],"kind":"wide","label":"bash npm test（改了 2 个文件）",)"
            R"("n":1,"note":"","path":"","tool":"bash","type":"checkpoint"})");
}

}  // namespace
}  // namespace velmo
