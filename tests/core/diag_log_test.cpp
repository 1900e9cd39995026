#include "core/diag_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/data_root.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono_literals;

struct Note {
  std::string tag, text;
};

// "YYYY-MM-DDTHH:MM:SSZ {tag} | {text}" with a tag free of spaces (std::regex trips a false
// -Wmaybe-uninitialized of g++ 12 under the sanitizers, hence by hand).
std::optional<Note> parse_note(const std::string& line) {
  static const std::string shape = "dddd-dd-ddTdd:dd:ddZ ";
  if (line.size() < shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return std::nullopt;
  }
  const size_t bar = line.find(" | ", shape.size());
  if (bar == std::string::npos) return std::nullopt;
  Note n{line.substr(shape.size(), bar - shape.size()), line.substr(bar + 3)};
  if (n.tag.empty() || n.tag.find(' ') != std::string::npos) return std::nullopt;
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(DiagTimestamp, UtcSecondsWithoutFraction) {
  using std::chrono::system_clock;
  const auto at = [](sys_days d, std::chrono::nanoseconds extra) {
    return diag_timestamp_at(system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        d.time_since_epoch() + extra)));
  };
  using std::chrono::year;
  using std::chrono::March;
  using std::chrono::February;
  using std::chrono::January;
  EXPECT_EQ(at(sys_days{year{1970} / January / 1}, 0s), "1970-01-01T00:00:00Z");
  EXPECT_EQ(at(sys_days{year{2026} / March / 7}, 9h + 5min + 1s + 999ms), "2026-03-07T09:05:01Z");
  EXPECT_EQ(at(sys_days{year{2024} / February / 29}, 23h + 59min + 59s), "2024-02-29T23:59:59Z");
  // A clock before 1970 reads as the epoch, also just before it.
  EXPECT_EQ(at(sys_days{year{1970} / January / 1}, -1ms), "1970-01-01T00:00:00Z");
  EXPECT_EQ(at(sys_days{year{1960} / March / 7}, 0s), "1970-01-01T00:00:00Z");

  const std::string before = diag_timestamp_at(system_clock::now());
  const std::string now = diag_timestamp();
  const std::string after = diag_timestamp_at(system_clock::now());
  EXPECT_EQ(now.size(), 20u);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(DiagLog, FirstNoteCreatesTheFolderAndOneLine) {
  const fs::path logs = test::fresh_dir("diag") / "logs";
  append_diag_log_in(logs, "sess-1", "[exit] code=Some(0) done");
  const auto text = test::read_file_or_empty(logs / "diag.log");
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  const auto note = parse_note(lines[0]);
  ASSERT_TRUE(note.has_value()) << lines[0];
  EXPECT_EQ(note->tag, "sess-1");
  EXPECT_EQ(note->text, "[exit] code=Some(0) done");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(DiagLog, TagAndTextAreWrittenUnchanged) {
  const fs::path logs = test::fresh_dir("diag");
  append_diag_log_in(logs, "report", "上报成功 HTTP 200");
  append_diag_log_in(logs, "a | b", " x | y \nsecond line");
  const auto lines = lines_of(test::read_file_or_empty(logs / "diag.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(20), " report | 上报成功 HTTP 200");
  EXPECT_EQ(lines[1].substr(20), " a | b |  x | y ");
  // The continuation carries no stamp and no tag.
  EXPECT_EQ(lines[2], "second line");
}

TEST(DiagLog, RotatesOnlyPastTwoMebibytes) {
  const fs::path logs = test::fresh_dir("diag");
  const std::string exactly(kDiagLogRotateBytes, 'x');
  test::write_file(logs / "diag.log", exactly);
  test::write_file(logs / "diag.log.1", "older generation\n");

  append_diag_log_in(logs, "k", "one");
  EXPECT_EQ(test::read_file_or_empty(logs / "diag.log.1"), "older generation\n");
  const auto grown = test::read_file_or_empty(logs / "diag.log");
  ASSERT_GT(grown.size(), kDiagLogRotateBytes);
  EXPECT_EQ(grown.substr(0, kDiagLogRotateBytes), exactly);

  // Now past the limit: the file moves over the old generation, the note starts a new file.
  append_diag_log_in(logs, "k", "two");
  EXPECT_EQ(test::read_file_or_empty(logs / "diag.log.1"), grown);
  const auto lines = lines_of(test::read_file_or_empty(logs / "diag.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" k | two"));
}

TEST(DiagLog, ObstaclesLoseTheNoteQuietly) {
  const fs::path root = test::fresh_dir("diag");
  // A folder in the way of the file.
  fs::create_directories(root / "logs" / "diag.log");
  EXPECT_NO_THROW(append_diag_log_in(root / "logs", "k", "lost"));
  EXPECT_TRUE(fs::is_directory(root / "logs" / "diag.log"));
  fs::remove(root / "logs" / "diag.log");
  append_diag_log_in(root / "logs", "k", "kept");
  EXPECT_EQ(lines_of(test::read_file_or_empty(root / "logs" / "diag.log")).size(), 1u);

  // A file in the way of the folder.
  test::write_file(root / "file", "x");
  EXPECT_NO_THROW(append_diag_log_in(root / "file" / "logs", "k", "lost"));
  EXPECT_EQ(test::read_file_or_empty(root / "file"), "x");
}

// The data root is set once per process, so this runs in a fresh process.
const test::ChildEntry kDefaultFolder("diag-log-default-folder", [](const std::vector<std::string>& a) {
  const fs::path root = a.at(0);
  set_data_root(root);
  append_diag_log("sess-9", "stderr line");
  return test::read_file_or_empty(root / "logs" / "diag.log");
});

TEST(DiagLog, DefaultFolderIsTheLogsFolderOfTheDataRoot) {
  const fs::path root = test::fresh_dir("root");
  const std::string got = test::run_child_entry("diag-log-default-folder", {root.string()});
  EXPECT_THAT(got, ::testing::EndsWith(" sess-9 | stderr line\n"));
}

// Many writers meet a file just past the limit: exactly one of them rotates it. A second rotation
// would move the fresh file over the saved generation and lose it.
TEST(DiagLog, ConcurrentWritersRotateOnce) {
  constexpr int kThreads = 16, kLines = 40;
  constexpr std::uintmax_t kLimit = 64 * 1024;
  for (int round = 0; round < 15; ++round) {
    const fs::path logs = test::fresh_dir("diag");
    const std::string old(kLimit + 1, 'o');
    test::write_file(logs / "diag.log", old);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) append_diag_log_in(logs, fmt::format("t{}", t), fmt::format("{}", i), kLimit);
      });
    }
    for (auto& th : threads) th.join();
    // Compared as a flag: the saved generation is 64 KiB.
    ASSERT_TRUE(test::read_file_or_empty(logs / "diag.log.1") == old) << "second rotation in round " << round;
    const auto lines = lines_of(test::read_file_or_empty(logs / "diag.log"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines)) << "round " << round;
    for (const auto& line : lines) ASSERT_TRUE(parse_note(line).has_value()) << line;
  }
}

// Many rotations under load: every line stays whole, each generation was rotated only once past
// the limit, and the two files together hold an unbroken tail of every writer's notes.
TEST(DiagLog, RotationUnderLoadKeepsWholeLinesAndAnUnbrokenTail) {
  constexpr int kThreads = 8, kLines = 400;
  constexpr std::uintmax_t kLimit = 4096;
  const fs::path logs = test::fresh_dir("diag");
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) append_diag_log_in(logs, fmt::format("t{}", t), fmt::format("{}", i), kLimit);
    });
  }
  for (auto& th : threads) th.join();

  const std::string older = test::read_file_or_empty(logs / "diag.log.1");
  const std::string current = test::read_file_or_empty(logs / "diag.log");
  constexpr size_t kMaxLine = 40;
  EXPECT_GT(older.size(), kLimit);
  EXPECT_LE(older.size(), kLimit + kMaxLine);
  EXPECT_LE(current.size(), kLimit + kMaxLine);
  ASSERT_EQ(older.back(), '\n');
  ASSERT_EQ(current.back(), '\n');

  std::map<std::string, std::vector<int>> seen;
  for (const auto& line : lines_of(older + current)) {
    const auto note = parse_note(line);
    ASSERT_TRUE(note.has_value()) << line;
    seen[note->tag].push_back(std::stoi(note->text));
  }
  for (const auto& [tag, seqs] : seen) {
    for (size_t k = 1; k < seqs.size(); ++k) ASSERT_EQ(seqs[k], seqs[k - 1] + 1) << tag;
    EXPECT_EQ(seqs.back(), kLines - 1) << tag;
  }
}

}  // namespace
}  // namespace velmo
