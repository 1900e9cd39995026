// Wide and exact step checkpoints on real temporary workspaces: the scan, the backup modes and their
// limits, the comparison after a step, the trimming of the backup folder and the exact copy.
#include "checkpoint/step.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/text.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// base has to be declared first, since the other two paths are built from it. The checkpoint root
// lies outside ws, so a scan of the workspace does not meet the backups.
struct Workspace {
  fs::path base = test::fresh_dir("step");
  fs::path ws = base / "ws";
  fs::path root = base / "checkpoints";
  Workspace() { fs::create_directories(ws); }

  void put(const std::string& rel, const std::string& bytes) { test::write_file(ws / rel, bytes); }
  // Rewrites a file with a last-write time that surely differs from before.
  void change(const std::string& rel, const std::string& bytes) {
    // A scan entry holds a size and a last-write time. A rewrite of equal length, such as "a" to
    // "b", shows only in the time, and two quick writes could share one clock tick, so the time is
    // moved five seconds on.
    const auto before = fs::last_write_time(ws / rel);
    put(rel, bytes);
    fs::last_write_time(ws / rel, before + std::chrono::seconds(5));
  }
  // Answers nullopt for a copy that cannot be read, which keeps a trimmed copy apart from an empty
  // one.
  std::optional<std::string> copy(uint64_t n, const std::string& rel, const std::string& key = "s") const {
    auto r = read_file(checkpoint_files_dir(root, key, n) / rel);
    if (!r) return std::nullopt;
    return *r;
  }
};

// A file of the given size without writing its bytes.
void sparse(const fs::path& p, uint64_t size) {
  // resize_file needs an existing file; growing it fills the new part with zeros.
  test::write_file(p, "");
  fs::resize_file(p, size);
}

TEST(StepScan, SkipsCachesDependencyTreesProfilesAndLogEndings) {
  Workspace w;
  // Names match without regard to case and at any depth, for files as well as folders: the plain
  // file src/build is skipped. Log-like endings count only at the end of a file's own name, so
  // a.log.txt and x.log/y.txt are both scanned. In chrome/profile.txt the two words stand in
  // separate path parts, which is no match.
  struct Row {
    const char* rel;
    bool scanned;
  } rows[] = {
      {"node_modules/a.js", false},     {"src/Node_Modules/b.js", false}, {"x/chrome-profile-7/c.txt", false},
      {"a.LOG", false},                 {".tmp", false},                  {"BUILD/x.o", false},
      {"p/__pycache__/m.pyc", false},   {"m.PYC", false},                 {".git/HEAD", false},
      {"a.log.txt", true},              {"logs/a.txt", true},             {"src/main.rs", true},
      {"dist.txt", true},               {"x.log/y.txt", true},            {"中文/文件.md", true},
      {"src/build", false},             {"User-Data-Dir.json", false},    {"a/Chrome_Data/b/c.txt", false},
      {"src/.Cache/x", false},          {"a.obj.bak", true},              {"chrome/profile.txt", true},
  };
  for (const auto& r : rows) w.put(r.rel, "x");
  // Both links point at things the scan does list under their own names, so a link that was
  // followed would show up as a second entry.
  fs::create_symlink(w.ws / "src", w.ws / "linked");
  fs::create_symlink(w.ws / "a.log.txt", w.ws / "link.txt");

  const WorkspaceScan scan = scan_workspace_for_checkpoint(w.ws);
  for (const auto& r : rows) EXPECT_EQ(scan.contains(r.rel), r.scanned) << r.rel;
  EXPECT_FALSE(scan.contains("linked/main.rs"));
  EXPECT_FALSE(scan.contains("link.txt"));
  ASSERT_TRUE(scan.contains("a.log.txt"));
  EXPECT_EQ(scan.find("a.log.txt")->second.size, 1u);
  EXPECT_GT(scan.find("a.log.txt")->second.mtime_ns, 0u);
  // A missing workspace gives an empty scan instead of an error.
  EXPECT_TRUE(scan_workspace_for_checkpoint(w.base / "missing").empty());
}

// Names that sort around "/" ("a.txt" before "a/x", "a0" and "ab" after "a/"), and names that are
// not UTF-8: a step over them reports exactly the files it changed, nothing else.
TEST(StepScan, AStepFindsExactlyItsChangesWhateverTheNames) {
  struct Row {
    const char* what;
    std::vector<std::string> rels;
    std::string changed;
    std::string added;
  } rows[] = {
      {"around the slash",
       {"A/q", "a b/1", "a-b", "a.txt", "a/x", "a/x-y", "a/x.y/z", "a/x0/w", "a0", "ab/c", "b", "中/文"},
       "a/x",
       "a/x-z"},
      {"not UTF-8", {"d\xff/f.txt", "d\xfe/f.txt", "d\xff/ok.txt", "e/\xfeq", "ok.txt"}, "ok.txt", "e/r"},
  };
  for (const auto& r : rows) {
    Workspace w;
    for (const auto& rel : r.rels) w.put(rel, rel);
    const WorkspaceScan scan = scan_workspace_for_checkpoint(w.ws);
    // The scan is looked up by decoded text, so the expected name goes through the same decoding;
    // the names changed here are plain ASCII and stay as they are.
    const std::string changed = decode_utf8_lossy(r.changed);
    ASSERT_TRUE(scan.contains(changed)) << r.what;

    // A step without changes comes first: if the ordering of names or their decoding upset the
    // comparison, it would report changes that nobody made.
    auto quiet = backup_step_files(w.root, "s", w.ws, {}, "ls");
    ASSERT_TRUE(quiet) << r.what;
    EXPECT_FALSE(complete_step_checkpoint(w.root, "s", w.ws, "bash", "bash ls", *quiet)) << r.what;

    auto backup = backup_step_files(w.root, "s", w.ws, {}, "x");
    ASSERT_TRUE(backup) << r.what;
    w.change(r.changed, "changed");
    w.put(r.added, "new");
    auto rec = complete_step_checkpoint(w.root, "s", w.ws, "bash", "bash x", *backup);
    ASSERT_TRUE(rec) << r.what;
    std::vector<std::pair<std::string, std::string>> got;
    for (const FileState& f : rec->files) got.emplace_back(f.rel, f.after);
    std::vector<std::pair<std::string, std::string>> want{{changed, "changed"}, {r.added, "new"}};
    // Records list files in byte order of their paths. In the second row "e/r" is the added file,
    // yet it must come before the changed "ok.txt".
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << r.what;
  }
}

// Scans share their helper threads: scans running at once each get their own workspace whole.
TEST(StepScan, ScansAtTheSameTimeStayApart) {
  Workspace a;
  Workspace b;
  // The counter is part of each name, so neither loop overwrites a file: a gets 300 files in 36
  // leaf folders, b gets 300 in 13. Names and sizes differ between the two, so an entry that
  // strayed into the other scan would break the equality below.
  for (int i = 0; i < 300; ++i) {
    a.put(fmt::format("d{}/s{}/a{}.txt", i % 9, i % 4, i), "a");
    b.put(fmt::format("e{}/b{}.txt", i % 13, i), "bb");
  }
  // The reference scans are taken before any thread starts, so they cannot be affected by the
  // sharing under test.
  const WorkspaceScan alone_a = scan_workspace_for_checkpoint(a.ws);
  const WorkspaceScan alone_b = scan_workspace_for_checkpoint(b.ws);
  ASSERT_EQ(alone_a.size(), 300u);
  ASSERT_EQ(alone_b.size(), 300u);
  std::vector<std::thread> scans;
  std::atomic<int> equal{0};
  for (int t = 0; t < 6; ++t) {
    scans.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // Threads with neighbouring numbers begin on different workspaces and each one alternates
        // from round to round, which mixes scans of both. Six threads with five rounds give the 30
        // equal results expected.
        const bool first = (t + round) % 2 == 0;
        if (scan_workspace_for_checkpoint(first ? a.ws : b.ws) == (first ? alone_a : alone_b)) ++equal;
      }
    });
  }
  for (auto& s : scans) s.join();
  EXPECT_EQ(equal.load(), 30);
}

TEST(StepBackupPlan, LimitsOnCountTotalAndLargeFiles) {
  auto files = [](size_t count, uint64_t each) {
    std::vector<std::string> rels;
    for (size_t i = 0; i < count; ++i) rels.push_back(std::to_string(i));
    // append_in_order needs ascending text order, which is not the order of counting: "10" sorts
    // before "2".
    std::sort(rels.begin(), rels.end());
    WorkspaceScan s;
    for (const std::string& rel : rels) s.append_in_order(rel, {each, 1});
    return s;
  };
  // Both limits are inclusive. Three files of 104857600 bytes make exactly 300 MiB and pass; one
  // byte more narrows the backup, though the note still says 300 MB because sizes are rounded
  // down. In the same way two files of 200 MiB less one byte are reported as 399 MB. When both
  // limits are exceeded, the note names the count.
  struct Row {
    const char* what;
    WorkspaceScan scan;
    bool narrowed;
    const char* note;
  } rows[] = {
      {"8000 files", files(8000, 10), false, ""},
      {"8001 files", files(8001, 10), true, "工作区有 8001 个文件，超过 8000 个的上限"},
      {"exactly 300 MiB", files(3, 104857600), false, ""},
      {"one byte more", [&] { auto s = files(3, 104857600); s["0"].size += 1; return s; }(), true,
       "工作区有 300 MB，超过 300 MB 的上限"},
      {"rounded down", files(2, 200 * kMiB - 1), true, "工作区有 399 MB，超过 300 MB 的上限"},
      {"count wins over bytes", files(8001, kMiB), true, "工作区有 8001 个文件，超过 8000 个的上限"},
  };
  for (const auto& r : rows) {
    const BackupPlan plan = plan_step_backup(r.scan);
    EXPECT_EQ(plan.narrowed, r.narrowed) << r.what;
    EXPECT_EQ(plan.narrowing_note, r.note) << r.what;
  }
  // 134217728 bytes are exactly 128 MiB, which still counts as copyable; one byte more makes a
  // file large.
  WorkspaceScan big = {{"edge", {134217728, 1}}, {"over", {134217729, 1}}};
  EXPECT_EQ(plan_step_backup(big).large, std::set<std::string>{"over"});
}

TEST(StepBackup, AKeyThatMayNotBecomeAPathGivesNoBackup) {
  Workspace w;
  w.put("a.txt", "a");
  EXPECT_FALSE(backup_step_files(w.root, "../escape", w.ws, {}, ""));
  // Joined to the root, the key would lead to this folder beside it.
  EXPECT_FALSE(fs::exists(w.base / "escape"));
  // The same call with a plain key works, so the refusal above was due to the key alone.
  EXPECT_TRUE(backup_step_files(w.root, "s", w.ws, {}, ""));
}

TEST(StepCheckpoint, FullModeRecordsChangesAndKeepsOnlyTheirCopies) {
  Workspace w;
  w.put("gone.txt", "old gone");
  w.put("src/changed.txt", "old content");
  w.put("same.txt", "untouched");
  auto backup = backup_step_files(w.root, "s", w.ws, {}, "whatever");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->n, 1u);
  EXPECT_EQ(backup->note, "");
  // Nothing is known yet about what the tool will touch, so every scanned file has a copy at this
  // point, including the one that stays unchanged.
  EXPECT_EQ(backup->backed, (std::set<std::string>{"gone.txt", "same.txt", "src/changed.txt"}));
  EXPECT_EQ(w.copy(1, "same.txt"), "untouched");

  fs::remove(w.ws / "gone.txt");
  w.change("src/changed.txt", "new content!");
  w.put("b/new.txt", "fresh");
  // Completing the step compares the workspace with the state kept in the backup. A file that
  // differs becomes "changed" and one that is missing becomes "gone", both with a copy; one that
  // was not there before becomes "new" with the state "absent".
  auto rec = complete_step_checkpoint(w.root, "s", w.ws, "bash", "bash rm gone.txt", *backup);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->n, 1u);
  EXPECT_EQ(rec->kind, "wide");
  EXPECT_EQ(rec->tool, "bash");
  EXPECT_EQ(rec->label, "bash rm gone.txt（改了 3 个文件）");
  EXPECT_EQ(rec->note, "");
  EXPECT_GT(rec->t_ms, 0u);
  EXPECT_EQ(rec->files, (std::vector<FileState>{{"b/new.txt", "absent", "new"},
                                                {"gone.txt", "backed", "gone"},
                                                {"src/changed.txt", "backed", "changed"}}));
  EXPECT_EQ(w.copy(1, "gone.txt"), "old gone");
  EXPECT_EQ(w.copy(1, "src/changed.txt"), "old content");
  // The copy of an unchanged file is dropped, so the folder ends up holding just what an undo of
  // this step needs.
  EXPECT_FALSE(w.copy(1, "same.txt"));
  auto index = read_checkpoint_index(w.root, "s");
  ASSERT_EQ(index.size(), 1u);
  // The returned record and the one read from disk must be equal in every field, the time
  // included.
  EXPECT_EQ(index[0], *rec);
}

TEST(StepCheckpoint, AStepThatChangesNothingLeavesNoTrace) {
  Workspace w;
  w.put("a.txt", "a");
  auto backup = backup_step_files(w.root, "s", w.ws, {}, "ls");
  ASSERT_TRUE(backup);
  EXPECT_TRUE(fs::exists(checkpoint_files_dir(w.root, "s", 1) / "a.txt"));
  EXPECT_FALSE(complete_step_checkpoint(w.root, "s", w.ws, "bash", "bash ls", *backup));
  EXPECT_FALSE(fs::exists(checkpoint_files_dir(w.root, "s", 1)));
  EXPECT_TRUE(read_checkpoint_index(w.root, "s").empty());
  auto next = backup_step_files(w.root, "s", w.ws, {}, "ls");
  ASSERT_TRUE(next);
  // With no record and no folder left, the number is free again: the next step is 1, not 2.
  EXPECT_EQ(next->n, 1u);
}

TEST(StepCheckpoint, AnEmptyWorkspaceGetsAnEmptyBackupFolder) {
  Workspace w;
  auto backup = backup_step_files(w.root, "s", w.ws, {}, "touch x");
  ASSERT_TRUE(backup);
  // In full mode the folder is made even when there is nothing to copy, unlike the narrowed mode
  // further down.
  EXPECT_TRUE(fs::is_directory(checkpoint_files_dir(w.root, "s", 1)));
  // The new file is empty, so it has to be found by its presence and not by its size.
  w.put("x", "");
  auto rec = complete_step_checkpoint(w.root, "s", w.ws, "bash", "bash touch x", *backup);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->files, (std::vector<FileState>{{"x", "absent", "new"}}));
}

TEST(StepCheckpoint, AFileOverTheLargeSizeIsNotCopiedAndCannotBeUndone) {
  Workspace w;
  sparse(w.ws / "edge.bin", kStepLargeFileBytes);
  sparse(w.ws / "huge.bin", kStepLargeFileBytes + 1);
  w.put("small.txt", "s");
  auto backup = backup_step_files(w.root, "s", w.ws, {}, "make");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->backed, (std::set<std::string>{"edge.bin", "small.txt"}));
  EXPECT_EQ(backup->note, "有 1 个文件超过 128 MB，没有备份");
  EXPECT_FALSE(fs::exists(checkpoint_files_dir(w.root, "s", 1) / "huge.bin"));

  // One more byte changes the size, so this file needs no help from its last-write time to be seen
  // as changed.
  fs::resize_file(w.ws / "huge.bin", kStepLargeFileBytes + 2);
  w.change("small.txt", "ss");
  auto rec = complete_step_checkpoint(w.root, "s", w.ws, "bash", "bash make", *backup);
  ASSERT_TRUE(rec);
  // "unknown" means the file was there before the step but has no copy, while "absent" means it
  // was not there. Mixing them up would matter, since an undo deletes files recorded as absent.
  EXPECT_EQ(rec->files, (std::vector<FileState>{{"huge.bin", "unknown", "changed"}, {"small.txt", "backed", "changed"}}));
  EXPECT_EQ(rec->note, "有 1 个文件超过 128 MB，没有备份");
  // The unchanged edge file's copy was trimmed away.
  EXPECT_FALSE(fs::exists(checkpoint_files_dir(w.root, "s", 1) / "edge.bin"));
}

TEST(StepCheckpoint, NarrowedModeCopiesOnlyWhatTheCallNames) {
  Workspace w;
  sparse(w.ws / "big.bin", 315 * kMiB);  // the workspace is over 300 MiB
  w.put("a.txt", "a");
  w.put("c.txt", "c");
  w.put("src/main.rs", "fn main() {}");
  w.put("other.txt", "o");
  // Of the listed paths only the first survives: its spaces and quotes are stripped and its
  // reverse solidus becomes a slash. The variable, the wildcard, the option and the path outside
  // the workspace are dropped. The command adds a.txt, b.txt, c.txt and d.txt, of which only a.txt
  // and c.txt exist and can be copied.
  auto backup = backup_step_files(w.root, "s", w.ws, {" 'src\\main.rs' ", "$HOME/x", "*.rs", "-v", "..\\outside.txt"},
                                  "cp a.txt b.txt && rm -f c.txt > d.txt");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->backed, (std::set<std::string>{"a.txt", "c.txt", "src/main.rs"}));
  const std::string narrowing = "工作区有 315 MB，超过 300 MB 的上限";
  EXPECT_EQ(backup->note, narrowing + "，这一步只备份了会改的那几个文件");

  w.change("a.txt", "aa");
  // The call did not name this file. The scan still covers the whole workspace, so the change is
  // noticed, but without a copy its state is "unknown".
  w.change("other.txt", "oo");
  auto rec = complete_step_checkpoint(w.root, "s", w.ws, "bash", "bash cp", *backup);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->files, (std::vector<FileState>{{"a.txt", "backed", "changed"}, {"other.txt", "unknown", "changed"}}));
  EXPECT_EQ(rec->note, backup->note);
  EXPECT_EQ(w.copy(1, "a.txt"), "a");
  // It was copied because the command named it, then trimmed because it did not change.
  EXPECT_FALSE(w.copy(1, "c.txt"));

  // Naming no existing file: no copies, no folder, and the note is the narrowing note alone.
  auto none = backup_step_files(w.root, "s", w.ws, {}, "echo hi > new.txt");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->n, 2u);
  EXPECT_TRUE(none->backed.empty());
  EXPECT_EQ(none->note, narrowing);
  EXPECT_FALSE(fs::exists(checkpoint_files_dir(w.root, "s", 2)));
  // The file has a copy in step 1, but this step's command did not name it, so for step 2 it
  // counts as having none.
  w.change("a.txt", "aaa");
  rec = complete_step_checkpoint(w.root, "s", w.ws, "bash", "bash echo", *none);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->files, (std::vector<FileState>{{"a.txt", "unknown", "changed"}}));
  EXPECT_EQ(rec->note, narrowing);
}

TEST(StepCheckpoint, AFailedBackupLeavesNoPartialCopies) {
  Workspace w;
  w.put("a.txt", "a");
  // The session folder is a file: no backup folder can be made.
  test::write_file(w.root / "s", "");
  // A backup that fails still returns a value: the step may go on without copies, and the reason
  // travels in the note.
  auto backup = backup_step_files(w.root, "s", w.ws, {}, "");
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->backed.empty());
  // The note names the folder that could not be made and the system's reason.
  EXPECT_EQ(backup->note, "备份工作区时写盘失败（" + checkpoint_files_dir(w.root, "s", 1).string() +
                              "）：Not a directory (os error 20)");
  w.change("a.txt", "b");
  // Appending fails too: the record is held in memory, with the reason.
  std::string held;
  // The record is returned although it did not reach the disk; the last argument receives the
  // reason.
  auto rec = complete_step_checkpoint(w.root, "s", w.ws, "bash", "bash", *backup, &held);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(held.starts_with("创建目录失败（" + (w.root / "s").string() + "）")) << held;
  EXPECT_EQ(held_checkpoint_count(w.root, "s"), 1u);
  // Room again: the listing writes it in and shows it.
  fs::remove(w.root / "s");
  EXPECT_EQ(checkpoint_list_json(w.root, "s").size(), 1u);
  EXPECT_EQ(held_checkpoint_count(w.root, "s"), 0u);
}

TEST(StepCheckpoint, ANoteIsMadeUpWhenFilesLackCopiesWithoutOne) {
  Workspace w;
  w.put("a.txt", "a");
  // Built by hand with an empty backed set and an empty note, so the note in the record can only
  // come from completing the step.
  StepBackup backup;
  backup.n = 1;
  // This scan is the state before the step, so it has to be taken ahead of the change below.
  backup.before = scan_workspace_for_checkpoint(w.ws);
  w.change("a.txt", "b");
  auto rec = complete_step_checkpoint(w.root, "s", w.ws, "mcp__x__y", "mcp__x__y", backup);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->note, "有 1 个文件没备份到");
  EXPECT_EQ(rec->label, "mcp__x__y（改了 1 个文件）");
}

TEST(StepWords, ShellWordsAndWriteTargets) {
  using step_words::split_shell_words;
  // Operators become words of their own even without spaces around them, so 2>&1 gives "2", ">&"
  // and "1". An empty pair of quotes is an empty word. A backslash escapes the next character,
  // except inside single quotes, where it is kept; one at the very end is dropped.
  struct Row {
    const char* command;
    std::vector<std::string> words;
  } rows[] = {
      {"cp a.txt b.txt && rm -f c.txt > d.txt", {"cp", "a.txt", "b.txt", "&&", "rm", "-f", "c.txt", ">", "d.txt"}},
      {"echo x>>log.txt", {"echo", "x", ">>", "log.txt"}},
      {"a &> b", {"a", "&>", "b"}},
      {"a 2>&1|tee o", {"a", "2", ">&", "1", "|", "tee", "o"}},
      {"'' \"a b\" c\\ d", {"", "a b", "c d"}},
      {"\"x\\\"y\" 'p\\q'", {"x\"y", "p\\q"}},
      {"a;b<c", {"a", ";", "b", "<", "c"}},
      {"trail\\", {"trail"}},
      {"  ", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(split_shell_words(r.command), r.words) << r.command;

  // The result is a list of candidates, with repeats and stray words left in. In the first row rm
  // takes all that follows it, less the option, so ">" and "d.txt" are listed, and the redirection
  // then adds "d.txt" again. In "cp cp x" the second cp is both an argument and a command, which
  // gives "x" twice. Command names are matched by the last part of their path and with regard to
  // case.
  struct Target {
    const char* command;
    std::vector<std::string> targets;
  } targets[] = {
      {"cp a.txt b.txt && rm -f c.txt > d.txt", {"a.txt", "b.txt", "c.txt", ">", "d.txt", "d.txt"}},
      {"/usr/bin/sed -i s/a/b/ f.txt | cat", {"s/a/b/", "f.txt"}},
      {"'C:\\bin\\touch' x", {"x"}},
      {"C:\\bin\\touch x", {}},  // unquoted, the reverse solidi escape
      {"RM x", {}},
      {"echo hi >> out.log", {"out.log"}},
      {"echo hi >", {}},
      {"mv a '' ; ls", {"a", ""}},
      {"cp cp x", {"cp", "x", "x"}},
  };
  for (const auto& t : targets) EXPECT_EQ(command_write_targets(t.command), t.targets) << t.command;
}

TEST(StepWords, TouchedPaths) {
  const fs::path ws = "/work/ws";
  // A path that resolves is given relative to the workspace with forward slashes, and dot parts
  // are folded: ./a/../b.txt becomes b.txt. Text that a shell would expand, options, empty text,
  // places outside and the workspace folder itself give no path.
  struct Row {
    const char* text;
    std::optional<std::string> rel;
  } rows[] = {
      {" 'src\\main.rs' ", "src/main.rs"},
      {"\"a b.txt\"", "a b.txt"},
      {"/work/ws/x/y.txt", "x/y.txt"},
      {"./a/../b.txt", "b.txt"},
      {"$HOME/x", std::nullopt},
      {"*.rs", std::nullopt},
      {"a?.txt", std::nullopt},
      {"%TEMP%", std::nullopt},
      {"-v", std::nullopt},
      {"..\\outside.txt", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"''", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(resolve_touched_path(ws, r.text), r.rel) << r.text;
}

TEST(ExactCheckpoint, ExistingNewAndRefusedFiles) {
  Workspace w;
  // The length is passed because the content holds a zero byte, at which a plain literal would
  // end: 5 letters, 2 for the line ending, the zero, 3 letters and the last byte make 12.
  w.put("sub/a.txt", std::string("line1\r\n\0bin\xff", 12));
  auto rec = record_exact_checkpoint(w.root, "s", w.ws, "edit", Json{{"path", "sub/a.txt"}});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->n, 1u);
  EXPECT_EQ(rec->kind, "exact");
  EXPECT_EQ(rec->label, "edit sub/a.txt");
  EXPECT_EQ(rec->note, "");
  // The record is made before the tool writes, so the outcome is not known and after stays empty.
  EXPECT_EQ(rec->files, (std::vector<FileState>{{"sub/a.txt", "backed", ""}}));
  EXPECT_EQ(w.copy(1, "sub/a.txt"), std::string("line1\r\n\0bin\xff", 12));

  // An absolute path inside the workspace is accepted and recorded in its relative form.
  rec = record_exact_checkpoint(w.root, "s", w.ws, "write", Json{{"path", (w.ws / "new" / "b.txt").string()}});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->n, 2u);
  EXPECT_EQ(rec->label, "write new/b.txt");
  EXPECT_EQ(rec->files, (std::vector<FileState>{{"new/b.txt", "absent", ""}}));
  EXPECT_TRUE(fs::is_directory(checkpoint_files_dir(w.root, "s", 2)));
  EXPECT_TRUE(fs::is_empty(checkpoint_files_dir(w.root, "s", 2)));

  // No record: a path outside the workspace, the workspace itself, a pipe or a folder (they exist,
  // so they are not "absent"), inputs without a path text, and a key that may not become a path.
  fs::create_directories(w.ws / "dir");
  // Opening a pipe for reading blocks until a writer comes, so the code must recognise it before a
  // plain open or this test would hang.
  ASSERT_EQ(::mkfifo((w.ws / "pipe").c_str(), 0600), 0);
  for (const Json& input : {Json{{"path", "pipe"}}, Json{{"path", "../outside.txt"}}, Json{{"path", "/etc/hostname"}}, Json{{"path", "."}},
                            Json{{"path", "dir"}}, Json{{"path", 3}}, Json{{"file", "a.txt"}}, Json::array()}) {
    EXPECT_FALSE(record_exact_checkpoint(w.root, "s", w.ws, "edit", input)) << input.dump();
  }
  EXPECT_FALSE(record_exact_checkpoint(w.root, "a/../../x", w.ws, "edit", Json{{"path", "sub/a.txt"}}));
  // The refused calls left no records behind: only the first two steps are in the index.
  EXPECT_EQ(read_checkpoint_index(w.root, "s").size(), 2u);
}

// Every read fails with EIO; everything else goes to the system. Permission bits cannot make a
// read fail for root, who runs CI.
class FailingReads : public FileCalls {
 public:
  // Opening still works, so the file is found and the failure comes only when its bytes are read.
  int open(const char* path, int flags, unsigned mode) override { return sys().open(path, flags, mode); }
  long read(int, char*, size_t) override {
    // Reports failure as the system call does, with -1 and the reason in errno.
    errno = EIO;
    return -1;
  }
  long write(int fd, const char* data, size_t size) override { return sys().write(fd, data, size); }
  int fsync(int fd) override { return sys().fsync(fd); }
  int close(int fd) override { return sys().close(fd); }
  int rename(const char* from, const char* to) override { return sys().rename(from, to); }
  int unlink(const char* path) override { return sys().unlink(path); }

 private:
  static FileCalls& sys() { return system_file_calls(); }
};

TEST(ExactCheckpoint, AnUnreadableFileIsNeverRecordedAsAbsent) {
  Workspace w;
  w.put("locked.txt", "secret");
  FailingReads failing;
  // Recorded as absent, this existing file would be deleted by an undo of the step, so a failed
  // read must give no record at all.
  EXPECT_FALSE(record_exact_checkpoint(w.root, "s", w.ws, "edit", Json{{"path", "locked.txt"}}, failing));
  EXPECT_TRUE(read_checkpoint_index(w.root, "s").empty());
  EXPECT_EQ(test::read_file_or_empty(w.ws / "locked.txt"), "secret");
  // The same file read through the system is recorded as kept.
  auto rec = record_exact_checkpoint(w.root, "s", w.ws, "edit", Json{{"path", "locked.txt"}});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->files, (std::vector<FileState>{{"locked.txt", "backed", ""}}));
}

}  // namespace
}  // namespace velmo
