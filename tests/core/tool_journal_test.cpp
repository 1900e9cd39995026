/*
 * Tests a journal of tool calls kept as JSON lines: a key becomes a file name, calls are appended,
 * and a file is loaded back into done and started sets that answer with a verdict. The load tests
 * write their files by hand through line(), while the mark tests go through the real writers and
 * reload the result. A verdict depends on the id and on the tool and input, so line() and
 * bash_call() both build on kInput. If the two drift apart, the verdicts turn Unknown.
 */
#include "core/tool_journal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/data_root.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Splits at LF alone, so a CR stays in its line. A closing LF adds no empty line, but a last piece
// without one still counts: "a\n" gives one line, "a\n\nb" gives three.
std::vector<std::string> file_lines(const fs::path& p) {
  std::string text = test::read_file_or_empty(p);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The call every hand-written line below stands for.
const nlohmann::json kInput = {{"command", "make"}};
JournalCall bash_call() { return journal_call("bash", kInput); }

// The time is fixed at 1 because no load test looks at it. The digest is computed rather than
// typed in, so these lines follow any change to the digest function.
std::string line(const std::string& id, const std::string& state, const std::string& note = "") {
  return nlohmann::json{{"id", id},   {"input", tool_input_digest(kInput)}, {"state", state}, {"note", note},
                        {"t", 1},     {"tool", "bash"}}
             .dump() +
         "\n";
}

// An empty key has nothing to map and gets the fixed name "session". An underscore already in the
// key stays as it is, which is why "A-b_c.d e" gains only two new ones.
TEST(ToolJournalFileName, KeepsLettersDigitsDashAndMapsEveryOtherCharacterToOneUnderscore) {
  struct Row {
    std::string key, name;
  } rows[] = {
      {"a1734567890123", "a1734567890123.jsonl"},
      {"", "session.jsonl"},
      {"eval", "eval.jsonl"},
      {"A-b_c.d e", "A-b_c_d_e.jsonl"},
      {"会话x", "__x.jsonl"},          // one "_" per character, not per three bytes
      {"../etc", "___etc.jsonl"},      // never a path
      {std::string("k\xff"), "k_.jsonl"},  // an invalid byte counts as one character
  };
  for (const auto& r : rows) EXPECT_EQ(tool_journal_file_name(r.key), r.name) << r.key;
  // Keys that differ only in such characters share one file.
  EXPECT_EQ(tool_journal_file_name("a.b"), tool_journal_file_name("a_b"));
}

TEST(ToolJournalFileName, LivesInToolLedgerUnderAppData) {
  choose_data_root();
  EXPECT_EQ(tool_journal_path("k1"), app_data_dir() / "tool-ledger" / "k1.jsonl");
}

TEST(ToolJournalAppend, WritesOneCompactLineWithKeysInByteOrderAndCreatesFolders) {
  fs::path p = test::fresh_dir("journal") / "deep" / "tool-ledger" / "s.jsonl";
  // The stamp is in whole seconds, so both bounds taken around the appends have to be inclusive.
  int64_t before = unix_seconds();
  ASSERT_TRUE(append_tool_journal(p, "toolu_1", bash_call(), "started", "").has_value());
  ASSERT_TRUE(append_tool_journal(p, "toolu_1", bash_call(), "done", "退出码 0\n\"ok\"").has_value());
  int64_t after = unix_seconds();

  auto lines = file_lines(p);
  // The second note holds a line feed. Written unescaped, it would split its record and give three
  // lines here.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(test::read_file_or_empty(p).ends_with("\n"));
  // Only the time varies, so the prefix stops right before its value and the suffix check picks up
  // after it. Together they pin the key order and the absence of spaces.
  std::string expect_prefix =
      fmt::format(R"({{"id":"toolu_1","input":"{}","note":"","state":"started","t":)", tool_input_digest(kInput));
  EXPECT_TRUE(lines[0].starts_with(expect_prefix)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"(,"tool":"bash"})")) << lines[0];
  auto v = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(v["note"], "退出码 0\n\"ok\"");
  EXPECT_GE(v["t"].get<int64_t>(), before);
  EXPECT_LE(v["t"].get<int64_t>(), after);
  EXPECT_NE(lines[1].find("退出码"), std::string::npos) << "non-ASCII is written as UTF-8";
}

TEST(ToolJournalAppend, RecreatesADeletedFolderAndReportsAnUnwritablePath) {
  fs::path dir = test::fresh_dir("journal") / "tool-ledger";
  fs::path p = dir / "s.jsonl";
  ASSERT_TRUE(append_tool_journal(p, "a", bash_call(), "started", "").has_value());
  // The folder vanishes between two appends, so creating it once per journal would not be enough.
  // The single line counted below is "b"; "a" went with the folder.
  fs::remove_all(dir);
  ASSERT_TRUE(append_tool_journal(p, "b", bash_call(), "started", "").has_value());
  EXPECT_EQ(file_lines(p).size(), 1u);

  // A file where the folder should be: nothing written, an error comes back, nothing throws.
  fs::path blocked = test::fresh_dir("journal") / "file";
  test::write_file(blocked, "x");
  EXPECT_FALSE(append_tool_journal(blocked / "s.jsonl", "a", bash_call(), "started", "").has_value());
  // A name without a folder part is refused as well.
  EXPECT_FALSE(append_tool_journal("bare.jsonl", "a", bash_call(), "started", "").has_value());
}

TEST(ToolJournalLoad, LaterLinesWinAndBrokenLinesAreSkippedOneByOne) {
  fs::path p = test::fresh_dir("journal") / "s.jsonl";
  std::string text;
  text += line("a", "started");
  text += line("a", "done", "a ok");  // started then done: done
  text += line("b", "done", "b ok");
  text += line("b", "started");  // done then started: started
  text += "not json\n";
  // The fields that make a line match bash_call(). The lines below vary everything else around
  // them.
  const std::string call = fmt::format(R"("tool":"bash","input":"{}")", tool_input_digest(kInput));
  // The line feed sits in a second, ordinary literal because a raw string would keep the backslash
  // and the n as two characters.
  text += fmt::format(R"({{"id":"","state":"done","note":"x",{}}})" "\n", call);
  // A numeric id drops the line and is not read as the text "7", which the row for "7" checks.
  text += fmt::format(R"({{"id":7,"state":"done","note":"x",{}}})" "\n", call);
  text += fmt::format(R"({{"id":"c","state":"done",{}}})" "\r\n", call);  // no note, CRLF
  // A note of the wrong type does not cost the line: "d" still counts as done, with an empty note.
  text += fmt::format(R"({{"id":"d","state":"done","note":5,{}}})" "\n", call);
  text += fmt::format(R"({{"id":"e","state":"running",{}}})" "\n", call);
  text += R"({"id":"f"})" "\n";
  text += "[1,2]\n";
  text += "   \n\n";
  text += R"({"id":"h","state":"done","note":"no digest","tool":"bash"})" "\n";  // an older line: no input
  text += R"({"id":"i","state":"done","note":"other tool","tool":"edit","input":")" + tool_input_digest(kInput) + "\"}\n";
  text += fmt::format(R"({{"id":"g","state":"started",{}}})", call);  // last line without "\n"
  test::write_file(p, text);

  ToolJournal j = load_tool_journal(p);
  EXPECT_EQ(j.path, p);
  struct Row {
    const char* id;
    JournalState state;
    const char* note;
  } rows[] = {
      {"a", JournalState::Done, "a ok"}, {"b", JournalState::Started, ""}, {"c", JournalState::Done, ""},
      {"d", JournalState::Done, ""},     {"e", JournalState::Unknown, ""}, {"f", JournalState::Unknown, ""},
      {"g", JournalState::Started, ""},  {"", JournalState::Unknown, ""},  {"7", JournalState::Unknown, ""},
      // Kept, but not this call: no digest, another tool.
      {"h", JournalState::Unknown, ""},  {"i", JournalState::Unknown, ""},
  };
  for (const auto& r : rows) {
    JournalVerdict v = journal_verdict(j, r.id, bash_call());
    EXPECT_EQ(v.state, r.state) << r.id;
    EXPECT_EQ(v.note, r.note) << r.id;
  }
  // Done holds a, c, d, h and i; started holds b and g: 5 + 2 = 7. An id sits in one set at a
  // time, or a and b would count twice.
  EXPECT_EQ(j.done.size() + j.started.size(), 7u);
  // The same id with another input is another call.
  EXPECT_EQ(journal_verdict(j, "a", journal_call("bash", {{"command", "make test"}})).state, JournalState::Unknown);
}

TEST(ToolJournalLoad, AppliesOnlyTheLast500NonEmptyLines) {
  fs::path p = test::fresh_dir("journal") / "s.jsonl";
  std::string text;
  for (int i = 1; i <= 700; ++i) {
    text += line(fmt::format("id{}", i), "done", fmt::format("n{}", i));
    // Adds two blank lines per hundred. If they counted, the last 500 lines would be four blocks
    // of 102 plus 92 more, which leaves only 490 ids instead of 500.
    if (i % 100 == 0) text += "\n  \n";  // blank lines do not count towards the 500
  }
  test::write_file(p, text);
  ToolJournal j = load_tool_journal(p);
  EXPECT_EQ(j.done.size(), 500u);
  EXPECT_EQ(journal_verdict(j, "id150", bash_call()).state, JournalState::Unknown);
  // 700 - 500 = 200, so id200 is the last one left out and id201 the first one kept.
  EXPECT_EQ(journal_verdict(j, "id200", bash_call()).state, JournalState::Unknown);
  EXPECT_EQ(journal_verdict(j, "id201", bash_call()).state, JournalState::Done);
  EXPECT_EQ(journal_verdict(j, "id700", bash_call()).note, "n700");
}

TEST(ToolJournalLoad, UnreadableOrNonUtf8FileIsAnEmptyJournal) {
  fs::path dir = test::fresh_dir("journal");
  EXPECT_TRUE(load_tool_journal(dir / "missing.jsonl").done.empty());
  // One invalid byte discards the whole file, including the good line before it, unlike a line of
  // broken JSON, which is skipped alone.
  test::write_file(dir / "bad.jsonl", line("a", "done") + "\xff\xfe\n");
  ToolJournal j = load_tool_journal(dir / "bad.jsonl");
  EXPECT_TRUE(j.done.empty());
  EXPECT_TRUE(j.started.empty());
  EXPECT_TRUE(load_tool_journal(dir).done.empty());  // a folder
}

TEST(ToolJournalMarks, MoveTheIdAndRoundTripThroughTheFile) {
  fs::path p = test::fresh_dir("journal") / "tool-ledger" / "k.jsonl";
  // The file does not exist yet. The empty journal still carries the path, and the marks below
  // append to it.
  ToolJournal j = load_tool_journal(p);
  const JournalCall write = journal_call("write", {{"path", "a.txt"}});
  mark_step_started(j, "t1", write);
  EXPECT_EQ(journal_verdict(j, "t1", write).state, JournalState::Started);

  // The done note keeps 160 characters, multi-byte ones counted as one each.
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "改";
  mark_step_done(j, "t1", write, long_text);
  JournalVerdict v = journal_verdict(j, "t1", write);
  ASSERT_EQ(v.state, JournalState::Done);
  // 200 characters of three bytes are cut to 160, so 480 bytes. A cut counted in bytes would give
  // 160 and end inside a character, as 160 is not a multiple of 3.
  EXPECT_EQ(v.note.size(), 160u * 3);
  EXPECT_EQ(tool_journal_note("short"), "short");

  mark_step_started(j, "t1", write);  // a started mark after done moves it back
  EXPECT_EQ(journal_verdict(j, "t1", write).state, JournalState::Started);
  EXPECT_TRUE(j.done.empty());

  mark_step_done(j, "t2", bash_call(), "ok");
  ToolJournal again = load_tool_journal(p);
  EXPECT_EQ(again.started, j.started);
  EXPECT_EQ(again.done, j.done);
  // Each mark appends and none rewrites: t1 started, t1 done, t1 started, t2 done. Replaying these
  // four in order must give the sets held in memory.
  EXPECT_EQ(file_lines(p).size(), 4u);
}

TEST(ToolJournalAppend, ConcurrentWritersToOneFileNeverMixLines) {
  fs::path p = test::fresh_dir("journal") / "session.jsonl";
  constexpr int kThreads = 8, kLines = 200;
  std::string note(150, 'n');
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs. The rest is captured by
    // reference, which holds since the threads are joined before those variables go away.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        (void)append_tool_journal(p, std::to_string(t) + "-" + std::to_string(i), bash_call(), "done", note);
      }
    });
  }
  for (auto& t : ts) t.join();
  auto lines = file_lines(p);
  // 8 * 200 = 1600. The threads ignore append errors, so a lost line shows up only in this count.
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const auto& l : lines) {
    // With exceptions off, a torn line comes back as a discarded value and can be printed.
    auto v = nlohmann::json::parse(l, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << l;
    EXPECT_EQ(v["note"], note);
  }
}

}  // namespace
}  // namespace velmo
