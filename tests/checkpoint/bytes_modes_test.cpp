// What a step keeps of a file beyond its bytes, and how the undo puts it back: names that are not
// UTF-8 (as unpacked from an archive made on a GBK system), the file's mode, its other hard links,
// files that cannot be read, and an index whose last line was cut short.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "checkpoint/diff.h"
#include "checkpoint/index.h"
#include "checkpoint/step.h"
#include "checkpoint/undo.h"
#include "core/base64.h"
#include "core/fs.h"
#include "core/text.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// "中文" and "测试" as GBK bytes.
const std::string kGbkDir = "\xd6\xd0\xce\xc4";
const std::string kGbkFile = "\xb2\xe2\xca\xd4.txt";

struct Store {
  fs::path base = test::fresh_dir("bytes");
  fs::path ws = base / "ws";
  fs::path root = base / "checkpoints";
  Store() { fs::create_directories(ws); }

  void put(const std::string& rel, const std::string& bytes) { test::write_file(ws / rel, bytes); }
  // Rewrites a file in place (same inode), with a last-write time that surely differs.
  void change(const std::string& rel, const std::string& bytes) {
    const auto before = fs::last_write_time(ws / rel);
    std::ofstream(ws / rel, std::ios::binary | std::ios::trunc) << bytes;
    fs::last_write_time(ws / rel, before + std::chrono::seconds(5));
  }
  std::string text(const std::string& rel) const { return test::read_file_or_empty(ws / rel); }
  unsigned mode(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat((ws / rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  // A whole bash step around `act`.
  std::optional<Checkpoint> bash(const std::function<void()>& act) {
    auto backup = backup_step_files(root, "s", ws, {}, "x");
    if (!backup) return std::nullopt;
    act();
    return complete_step_checkpoint(root, "s", ws, "bash", "bash x", *backup);
  }
};

TEST(StepNames, AWorkspaceWithGbkNamesIsUndoneWhole) {
  Store s;
  const std::string old_file = kGbkDir + "/" + kGbkFile;
  const std::string gone_file = kGbkDir + "/gone-\xc9\xbe.txt";
  const std::string new_file = "\xd0\xc2.txt";
  s.put(old_file, "旧内容\n");
  s.put(gone_file, "to be deleted");
  s.put("plain.txt", "plain");
  auto rec = s.bash([&] {
    s.change(old_file, "新内容\n");
    fs::remove(s.ws / gone_file);
    s.put(new_file, "created");
    s.change("plain.txt", "changed");
  });
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->note, "");
  ASSERT_EQ(rec->files.size(), 4u);
  for (const FileState& f : rec->files) {
    EXPECT_TRUE(is_valid_utf8(f.rel)) << f.rel;
    EXPECT_NE(f.state, "unknown") << f.rel;
    EXPECT_EQ(decode_utf8_lossy(f.on_disk()), f.rel);
  }
  // Shown decoded; the bytes travel in the index line and read back.
  // In the order of the rels shown: "plain.txt" first, U+FFFD sorts high.
  EXPECT_EQ(rec->files[0].rel, "plain.txt");
  const auto it = std::ranges::find(rec->files, old_file, &FileState::raw);
  ASSERT_NE(it, rec->files.end());
  const FileState& shown = *it;
  EXPECT_EQ(shown.rel, decode_utf8_lossy(old_file));
  EXPECT_EQ(shown.raw, old_file);
  const std::string line = serialize_checkpoint(*rec);
  EXPECT_NE(line.find("\"raw\":\"" + base64_encode(old_file) + "\""), std::string::npos) << line;
  EXPECT_NE(line.find(R"({"rel":"plain.txt","state":"backed","after":"changed"})"), std::string::npos) << line;
  ASSERT_EQ(read_checkpoint_index(s.root, "s"), std::vector<Checkpoint>{*rec});

  // The diff finds the file by the name it shows and reads its copy by its bytes.
  const OrderedJson diff = checkpoint_diff(s.root, s.ws, "s", 1, shown.rel);
  EXPECT_EQ(diff["status"], "ok") << diff.dump();
  EXPECT_EQ(diff["lines"].size(), 2u);

  auto undone = checkpoint_undo(s.root, "s", s.ws, std::nullopt);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(*undone, "已撤销到第 1 步之前（bash x（改了 4 个文件））");
  EXPECT_EQ(s.text(old_file), "旧内容\n");
  EXPECT_EQ(s.text(gone_file), "to be deleted");
  EXPECT_FALSE(fs::exists(s.ws / new_file));
  EXPECT_EQ(s.text("plain.txt"), "plain");
}

// Two names that show alike are two files, each kept and put back under its own bytes.
TEST(StepNames, NamesThatShowAlikeStayApart) {
  Store s;
  s.put("a\xff.txt", "one");
  s.put("a\xfe.txt", "two");
  const WorkspaceScan scan = scan_workspace_for_checkpoint(s.ws);
  ASSERT_EQ(scan.size(), 2u);
  EXPECT_EQ(scan.find("a\xff.txt")->second.size, 3u);
  auto rec = s.bash([&] {
    s.change("a\xff.txt", "1");
    s.change("a\xfe.txt", "2");
  });
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->files.size(), 2u);
  EXPECT_EQ(rec->files[0].rel, rec->files[1].rel);
  ASSERT_TRUE(checkpoint_undo(s.root, "s", s.ws, 1));
  EXPECT_EQ(s.text("a\xff.txt"), "one");
  EXPECT_EQ(s.text("a\xfe.txt"), "two");
}

// Each row: the file's mode before the step, the mode the step leaves it with, and whether the step
// deletes it. The undo puts back the mode the backup kept, for wide and exact steps alike.
TEST(StepModes, UndoPutsBackTheRecordedMode) {
  struct Row {
    unsigned before;
    unsigned after;
    bool deleted;
  } rows[] = {
      {0600, 0644, false}, {0755, 0644, false}, {0644, 0755, false},
      {0700, 0600, false}, {0640, 0, true},     {0755, 0, true},
  };
  ::umask(022);
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::oct << r.before << " -> " << r.after << (r.deleted ? " deleted" : ""));
    for (const bool wide : {true, false}) {
      Store s;
      s.put("f", "before");
      ASSERT_EQ(::chmod((s.ws / "f").c_str(), r.before), 0);
      auto act = [&] {
        if (r.deleted) {
          fs::remove(s.ws / "f");
          return;
        }
        s.change("f", "after");
        ASSERT_EQ(::chmod((s.ws / "f").c_str(), r.after), 0);
      };
      if (wide) {
        ASSERT_TRUE(s.bash(act));
      } else {
        ASSERT_TRUE(record_exact_checkpoint(s.root, "s", s.ws, "edit", Json{{"path", "f"}}));
        act();
      }
      auto undone = checkpoint_undo(s.root, "s", s.ws, std::nullopt);
      ASSERT_TRUE(undone) << undone.error();
      EXPECT_EQ(s.text("f"), "before") << (wide ? "wide" : "exact");
      EXPECT_EQ(s.mode("f"), r.before) << (wide ? "wide" : "exact");
    }
  }
}

// A file with another hard link is put back in place: the link outside the workspace sees the old
// content again and still names the same file.
TEST(StepModes, AFileWithOtherLinksIsPutBackInPlace) {
  Store s;
  s.put("linked.txt", "original");
  const fs::path other = s.base / "other-name.txt";
  fs::create_hard_link(s.ws / "linked.txt", other);
  ASSERT_TRUE(s.bash([&] { s.change("linked.txt", "rewritten by the step"); }));
  ASSERT_EQ(test::read_file_or_empty(other), "rewritten by the step");
  ASSERT_TRUE(checkpoint_undo(s.root, "s", s.ws, std::nullopt));
  EXPECT_EQ(s.text("linked.txt"), "original");
  EXPECT_EQ(test::read_file_or_empty(other), "original");
  EXPECT_TRUE(fs::equivalent(s.ws / "linked.txt", other));
  EXPECT_EQ(fs::hard_link_count(other), 2u);
}

// A file that cannot be read costs only its own copy, and the reason names the system's error.
TEST(StepBackupCopies, AnUnreadableFileIsPassedOverWithItsReason) {
  Store s;
  s.put("a.txt", "a");
  const fs::path folder = checkpoint_files_dir(s.root, "s", 1);
  auto copies = write_step_backups(folder, s.ws, {{"a.txt", {}}, {"vanished\xff.txt", {}}});
  ASSERT_TRUE(copies) << copies.error();
  EXPECT_EQ(copies->copied, std::set<std::string>{"a.txt"});
  ASSERT_EQ(copies->unread.size(), 1u);
  EXPECT_EQ(copies->unread[0].first, "vanished\xff.txt");
  EXPECT_EQ(copies->unread[0].second, "No such file or directory (os error 2)");
  EXPECT_EQ(test::read_file_or_empty(folder / "a.txt"), "a");
}

// An index whose last line was cut short (a write that did not finish): the next steps each start
// a line of their own, get numbers of their own, and can each be undone.
TEST(CheckpointIndexTail, ATornTailCostsOnlyItself) {
  Store s;
  s.put("a.txt", "0");
  auto edit = [&](const std::string& now) {
    ASSERT_TRUE(record_exact_checkpoint(s.root, "s", s.ws, "edit", Json{{"path", "a.txt"}}));
    s.put("a.txt", now);
  };
  edit("1");
  edit("2");
  {
    std::ofstream out(s.root / "s" / "index.jsonl", std::ios::binary | std::ios::app);
    out << R"({"n":3,"t_ms":17,"tool":"bash","label":"bash big（改了 3000 个文件）","files":[{"rel":"x)";
  }
  edit("3");
  edit("4");
  edit("5");
  std::vector<uint64_t> numbers;
  for (const Checkpoint& c : read_checkpoint_index(s.root, "s")) numbers.push_back(c.n);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  for (const char* want : {"4", "3", "2", "1", "0"}) {
    auto undone = checkpoint_undo(s.root, "s", s.ws, std::nullopt);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(s.text("a.txt"), want);
  }
}

}  // namespace
}  // namespace velmo
