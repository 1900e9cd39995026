#include "history/log_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/data_root.h"
#include "core/fs.h"
#include "history/log_store.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

std::string note(std::size_t missing) { return fmt::format("gap {}", missing); }

// A log that cannot be written while its folder can: a folder stands in its place.
fs::path blocked_log(const std::string& hint) {
  const fs::path log = test::fresh_dir(hint) / "session-k.jsonl";
  fs::create_directories(log);
  return log;
}

// While the log cannot be written its records are held; the first append that can write puts them
// in first, in the order they came, each on a line of its own even after a torn line. Every spell
// in which the log cannot be written is said, not only the first.
TEST(SessionLogWriter, HeldRecordsGoInFirstAndInOrder) {
  const fs::path dir = test::fresh_dir("gone") / "logs";  // not there yet: nothing can be written
  SessionLogWriter w(dir / "session-k.jsonl");
  auto a = w.append(R"({"seq":1})");
  EXPECT_FALSE(a.written);
  EXPECT_TRUE(a.hold_began);
  EXPECT_EQ(a.error, "No such file or directory (os error 2)");
  auto b = w.append(R"({"seq":2})");
  EXPECT_FALSE(b.written);
  EXPECT_FALSE(b.hold_began);  // said once a spell
  EXPECT_EQ(w.held_records(), 2u);

  fs::create_directories(dir);
  test::write_file(dir / "session-k.jsonl", R"({"seq":0,"torn)");
  auto c = w.append(R"({"seq":3})");
  EXPECT_TRUE(c.written);
  EXPECT_EQ(w.held_records(), 0u);
  EXPECT_EQ(test::read_file_or_empty(dir / "session-k.jsonl"),
            "{\"seq\":0,\"torn\n{\"seq\":1}\n{\"seq\":2}\n{\"seq\":3}\n");

  // Gone again: a second spell is said again; held records come in on a later flush.
  fs::remove_all(dir);
  EXPECT_TRUE(w.flush());
  auto d = w.append(R"({"seq":4})");
  EXPECT_FALSE(d.written);
  EXPECT_TRUE(d.hold_began);
  EXPECT_FALSE(w.flush());
  fs::create_directories(dir);
  EXPECT_TRUE(w.flush());
  EXPECT_EQ(test::read_file_or_empty(dir / "session-k.jsonl"), "{\"seq\":4}\n");
}

// What is held is bounded: records past the limit are dropped (said once a spell), and so is every
// later one, even a small one that would still fit, until the held ones are in; then a note says
// how many are missing there, before the next record.
TEST(SessionLogWriter, HoldingIsBoundedAndTheGapIsNoted) {
  const fs::path dir = test::fresh_dir("full") / "logs";
  SessionLogWriter w(dir / "session-k.jsonl", note, 25);
  const std::string ten(10, 'x');
  EXPECT_FALSE(w.append(ten + "1").drop_began);
  EXPECT_FALSE(w.append(ten + "2").drop_began);
  EXPECT_TRUE(w.append(ten + "3").drop_began);
  EXPECT_FALSE(w.append(ten + "4").drop_began);
  EXPECT_FALSE(w.append("s").drop_began);  // fits, but comes after a dropped one
  EXPECT_EQ(w.held_records(), 2u);
  EXPECT_EQ(w.dropped_records(), 3u);
  // A record with a line break can never be written and is not held.
  EXPECT_FALSE(w.append("a\nb").written);
  EXPECT_EQ(w.held_records(), 2u);

  fs::create_directories(dir);
  EXPECT_TRUE(w.append("5").written);
  EXPECT_EQ(test::read_file_or_empty(dir / "session-k.jsonl"), ten + "1\n" + ten + "2\ngap 3\n5\n");

  // A record too big to hold, with nothing held: the ones after it are not held either, and the
  // next spell's first drop is said again.
  fs::remove_all(dir);
  auto big = w.append(std::string(30, 'y'));
  EXPECT_TRUE(big.hold_began);
  EXPECT_TRUE(big.drop_began);
  EXPECT_FALSE(w.append("7").written);
  EXPECT_EQ(w.held_records(), 0u);
  fs::create_directories(dir);
  EXPECT_TRUE(w.append("8").written);
  EXPECT_EQ(test::read_file_or_empty(dir / "session-k.jsonl"), "gap 2\n8\n");
}

// The log takes the first held record and refuses the second (a file-size limit in a child): the
// records after the dropped one stay out until every held one is in, so the log never reads
// 1, 2, 4 with 3 missing unsaid.
TEST(SessionLogWriter, APartlyWrittenQueueKeepsDropping) {
  const fs::path log = test::fresh_dir("partial") / "session-k.jsonl";
  const std::string got = test::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    SessionLogWriter w(log, note, 20, 0);
    test::write_file(log, "r0\n");
    const rlimit two_lines{6, limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &two_lines);
    const std::string nine(9, 'x');
    (void)w.append("r1");  // in
    (void)w.append(nine);  // held: the log is full
    (void)w.append(nine);  // held
    (void)w.append(nine);  // dropped: over the limit
    // Room for one held record only: the queue is written in part.
    const rlimit one_more{6 + 10, limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &one_more);
    (void)w.append("r5");  // may not go in after the gap
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)w.append("r6");
    return test::read_file_or_empty(log);
  });
  const std::string nine(9, 'x');
  EXPECT_EQ(got, "r0\nr1\n" + nine + "\n" + nine + "\ngap 2\nr6\n");
}

// A writer that closes with records held keeps them beside the log; the next writer of that log
// writes them in first, in order, and the side file goes. Readers see them after the log's own.
TEST(SessionLogWriter, HeldRecordsOutliveTheWriter) {
  const fs::path log = blocked_log("close");
  {
    SessionLogWriter w(log, note, kHeldLogBytes, 4096);
    EXPECT_FALSE(w.append(R"({"kind":"a"})").written);
    EXPECT_FALSE(w.append(R"({"kind":"b"})").written);
    const SessionLogWriter::Kept kept = w.close();
    EXPECT_EQ(kept.records, 2u);
    EXPECT_EQ(kept.missing, 0u);
    EXPECT_FALSE(kept.unsaid);
  }
  EXPECT_EQ(read_kept_records(log), "{\"kind\":\"a\"}\n{\"kind\":\"b\"}\n");
  // The reserved room is given back on close.
  EXPECT_EQ(fs::file_size(kept_records_path(log)), 26u);

  fs::remove(log);
  test::write_file(log, "{\"kind\":\"0\"}\n");
  auto lines = read_session_lines(log, "k");
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[2]["kind"], "b");
  auto text = read_session_json_text(log, "k");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"kind":"0"},{"kind":"a"},{"kind":"b"}])");

  {
    SessionLogWriter w(log, note, kHeldLogBytes, 4096);
    EXPECT_TRUE(w.append(R"({"kind":"c"})").written);
    EXPECT_EQ(read_kept_records(log), "");  // in the log now; the file is only room
  }
  EXPECT_EQ(test::read_file_or_empty(log), "{\"kind\":\"0\"}\n{\"kind\":\"a\"}\n{\"kind\":\"b\"}\n{\"kind\":\"c\"}\n");
  EXPECT_FALSE(fs::exists(kept_records_path(log)));
}

// The application's quit keeps the records of writers still open; they go on working, later records
// after the kept ones. Its next start writes side files into their logs, except one whose writer is
// open: that one is its writer's.
TEST(SessionLogWriter, QuitKeepsAndStartWritesSideFiles) {
  choose_data_root();
  fs::remove_all(logs_dir());
  fs::create_directories(bucket_dir("archived"));
  const fs::path log = logs_dir() / "session-q.jsonl";
  fs::create_directories(log);  // blocked
  SessionLogWriter open(log, note, kHeldLogBytes, 4096);
  EXPECT_FALSE(open.append("q1").written);
  keep_open_session_logs();
  EXPECT_EQ(read_kept_records(log), "q1\n");
  EXPECT_EQ(open.held_records(), 0u);
  EXPECT_FALSE(open.append("q2").written);

  const fs::path other = bucket_dir("archived") / "session-r.jsonl";
  test::write_file(other, "r0\n");
  test::write_file(kept_records_path(other), std::string("r1\nr2\n") + std::string(100, '\0'));
  const fs::path lone = logs_dir() / "session-s.jsonl";  // kept records of a log never made
  test::write_file(kept_records_path(lone), "s1\n");
  const fs::path empty = logs_dir() / "session-e.jsonl";  // the room of a writer killed
  test::write_file(kept_records_path(empty), std::string(100, '\0'));
  write_kept_session_records();
  EXPECT_EQ(test::read_file_or_empty(other), "r0\nr1\nr2\n");
  EXPECT_EQ(test::read_file_or_empty(lone), "s1\n");
  for (const fs::path& p : {other, lone, empty}) EXPECT_FALSE(fs::exists(kept_records_path(p))) << p;
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_EQ(read_kept_records(log), "q1\nq2\n");

  fs::remove(log);
  EXPECT_TRUE(open.flush());
  EXPECT_EQ(test::read_file_or_empty(log), "q1\nq2\n");
}

// On a full disk (a 256 KiB tmpfs in a child): the records held when the writer closes go into the
// room it reserved, from the oldest, and a note names the ones that did not fit; when even a note
// cannot be kept, the writer says so. With room again, the next writer puts them in the log.
TEST(SessionLogWriter, AFullDiskKeepsWhatTheReservedRoomHolds) {
  const fs::path disk = test::fresh_dir("fulldisk");
  const std::string got = test::run_in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
      return "<no mount>";
    const fs::path log = disk / "session-k.jsonl";
    const fs::path filler = disk / "filler";
    auto fill = [&] {
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      const std::string block(4096, 'f');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      while (::write(fd, block.data(), 1) > 0) {
      }
      ::close(fd);
    };
    std::string out;
    {
      SessionLogWriter w(log, note, kHeldLogBytes, 8192);
      fill();
      for (int i = 0; i < 300; ++i) (void)w.append(fmt::format("{:03}{}", i, std::string(96, 'r')));
      const SessionLogWriter::Kept kept = w.close();
      out += fmt::format("kept {} missing {} unsaid {}\n", kept.records, kept.missing, kept.unsaid);
    }
    {
      // No room reserved and none to be had: nothing can be kept, and that is said.
      SessionLogWriter w(disk / "session-n.jsonl", note, kHeldLogBytes, 0);
      (void)w.append("lost");
      const SessionLogWriter::Kept kept = w.close();
      out += fmt::format("kept {} missing {} unsaid {}\n", kept.records, kept.missing, kept.unsaid);
    }
    fs::remove(filler);
    {
      SessionLogWriter w(log, note, kHeldLogBytes, 8192);
      (void)w.append("next");
    }
    const std::string text = test::read_file_or_empty(log);
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    out += fmt::format("lines {} side {}\n", lines, fs::exists(kept_records_path(log)));
    out += text.substr(0, 4) + "|" + text.substr(text.size() - 13);
    return out;
  });
  if (got == "<no mount>") GTEST_SKIP() << "a tmpfs cannot be mounted here";
  // 8192 bytes of room hold 81 records of 100 bytes and the note.
  EXPECT_EQ(got,
            "kept 81 missing 219 unsaid false\n"
            "kept 0 missing 1 unsaid true\n"
            "lines 83 side false\n"
            "000r|gap 219\nnext\n");
}

// Records as a session writes them: each numbered, one a line.
std::string numbered(int seq) { return fmt::format(R"({{"key":"k","seq":{},"kind":"x"}})", seq); }
std::string numbered_lines(std::initializer_list<int> seqs) {
  std::string out;
  for (int seq : seqs) (out += numbered(seq)) += '\n';
  return out;
}

// A resume's writer is killed while it writes kept records back: after the first of them, and after
// the last before the side file is emptied; or the record after the first is torn off (a full disk)
// and the next resume ends the torn line. The log then reads each record once, in order, and the
// next writer finishes the write-back without repeating one.
TEST(SessionLogWriter, AWriteBackCutShortLeavesEachRecordOnce) {
  struct Row {
    const char* point;
    bool torn;  // a piece of the next record follows, its line ended
  };
  for (const Row& row : {Row{"kept-record-written-back", false}, Row{"kept-records-written-back", false},
                         Row{"kept-record-written-back", true}}) {
    const char* point = row.point;
    SCOPED_TRACE(fmt::format("{}{}", point, row.torn ? ", torn" : ""));
    const fs::path log = test::fresh_dir("cut") / "session-k.jsonl";
    test::write_file(log, numbered_lines({1, 2}));
    test::write_file(kept_records_path(log), numbered_lines({3, 4, 5}) + std::string(64, '\0'));
    const std::string child = test::run_in_child([&] {
      ::setenv("VELMO_CRASH_AT", point, 1);
      SessionLogWriter w(log, note, kHeldLogBytes, 4096);
      (void)w.append(numbered(6));
      return std::string("not killed");
    });
    ASSERT_EQ(child, "");
    ASSERT_NE(test::read_file_or_empty(log), numbered_lines({1, 2}));  // the kill came mid-way
    if (row.torn) {
      ASSERT_TRUE(append_line(log, numbered(4).substr(0, 10) + "\n"));
    }

    auto read = read_session_lines(log, "k");
    ASSERT_TRUE(read) << read.error();
    std::vector<int> seqs;
    for (const Json& r : *read) seqs.push_back(r["seq"].get<int>());
    EXPECT_EQ(seqs, (std::vector<int>{1, 2, 3, 4, 5}));

    {
      SessionLogWriter w(log, note, kHeldLogBytes, 4096);
      EXPECT_TRUE(w.append(numbered(6)).written);
    }
    std::string expected = numbered_lines({1, 2, 3, 4, 5, 6});
    if (row.torn) expected.insert(numbered_lines({1, 2, 3}).size(), numbered(4).substr(0, 10) + "\n");
    EXPECT_EQ(test::read_file_or_empty(log), expected);
    EXPECT_FALSE(fs::exists(kept_records_path(log)));
  }
}

// Records held while the log cannot be written are in the side file as soon as they are held: a kill
// of the process loses none of those that fit its room, also when they fill it exactly, and the next
// writer puts them in first.
TEST(SessionLogWriter, RecordsHeldWhenTheProcessIsKilledAreKept) {
  const fs::path log = blocked_log("killed");
  const std::size_t room = numbered_lines({1, 2, 3}).size();
  const std::string child = test::run_in_child([&] {
    SessionLogWriter w(log, note, kHeldLogBytes, room);
    for (int seq : {1, 2, 3}) (void)w.append(numbered(seq));
    if (w.held_records() != 0) return std::string("held in memory");
    ::kill(::getpid(), SIGKILL);
    return std::string("not killed");
  });
  ASSERT_EQ(child, "");
  EXPECT_EQ(read_kept_records(log), numbered_lines({1, 2, 3}));

  fs::remove(log);
  {
    SessionLogWriter w(log, note, kHeldLogBytes, room);
    EXPECT_TRUE(w.append(numbered(4)).written);
  }
  EXPECT_EQ(test::read_file_or_empty(log), numbered_lines({1, 2, 3, 4}));
}

}  // namespace
}  // namespace velmo
