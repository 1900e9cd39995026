#include "history/log_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/fs.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// While the log cannot be written its records are held; the first append that can write puts them
// in first, in the order they came, each on a line of its own even after a torn line.
TEST(SessionLogWriter, HeldRecordsGoInFirstAndInOrder) {
  const fs::path dir = test::fresh_dir("gone") / "logs";  // not there yet: nothing can be written
  SessionLogWriter w(dir / "session-k.jsonl");
  auto a = w.append(R"({"seq":1})");
  EXPECT_FALSE(a.written);
  EXPECT_TRUE(a.first_hold);
  EXPECT_EQ(a.error, "No such file or directory (os error 2)");
  auto b = w.append(R"({"seq":2})");
  EXPECT_FALSE(b.written);
  EXPECT_FALSE(b.first_hold);  // said once
  EXPECT_EQ(w.held_records(), 2u);

  fs::create_directories(dir);
  test::write_file(dir / "session-k.jsonl", R"({"seq":0,"torn)");
  auto c = w.append(R"({"seq":3})");
  EXPECT_TRUE(c.written);
  EXPECT_EQ(w.held_records(), 0u);
  EXPECT_EQ(test::read_file_or_empty(dir / "session-k.jsonl"),
            "{\"seq\":0,\"torn\n{\"seq\":1}\n{\"seq\":2}\n{\"seq\":3}\n");

  // Gone again: a flush with nothing to write is fine; held records come in on a later flush.
  fs::remove_all(dir);
  EXPECT_TRUE(w.flush());
  EXPECT_FALSE(w.append(R"({"seq":4})").written);
  EXPECT_FALSE(w.flush());
  fs::create_directories(dir);
  EXPECT_TRUE(w.flush());
  EXPECT_EQ(test::read_file_or_empty(dir / "session-k.jsonl"), "{\"seq\":4}\n");
}

// What is held is bounded: records past the limit are dropped (and that is said once), and so is
// every later one, even a small one that would still fit, until the kept ones are in: the log gets
// one gap, never a later record after a missing one. The next drop after that is said again.
TEST(SessionLogWriter, HoldingIsBounded) {
  const fs::path dir = test::fresh_dir("full") / "logs";
  SessionLogWriter w(dir / "session-k.jsonl", 25);
  const std::string ten(10, 'x');
  EXPECT_FALSE(w.append(ten + "1").first_drop);
  EXPECT_FALSE(w.append(ten + "2").first_drop);
  auto third = w.append(ten + "3");
  EXPECT_TRUE(third.first_drop);
  EXPECT_FALSE(w.append(ten + "4").first_drop);
  EXPECT_FALSE(w.append("s").first_drop);  // fits, but comes after a dropped one
  EXPECT_EQ(w.held_records(), 2u);
  EXPECT_EQ(w.dropped_records(), 3u);
  // A record with a line break can never be written and is not held.
  EXPECT_FALSE(w.append("a\nb").written);
  EXPECT_EQ(w.held_records(), 2u);

  fs::create_directories(dir);
  EXPECT_TRUE(w.append("5").written);
  EXPECT_EQ(test::read_file_or_empty(dir / "session-k.jsonl"), ten + "1\n" + ten + "2\n5\n");

  // A record too big to hold, with nothing held: the ones after it are not held either.
  fs::remove_all(dir);
  EXPECT_FALSE(w.append(std::string(30, 'y')).written);
  EXPECT_FALSE(w.append("7").written);
  EXPECT_EQ(w.held_records(), 0u);
  fs::create_directories(dir);
  EXPECT_TRUE(w.append("8").written);

  // Written again: a new outage holds records again.
  fs::remove_all(dir);
  EXPECT_FALSE(w.append("6").written);
  EXPECT_EQ(w.held_records(), 1u);
}

}  // namespace
}  // namespace velmo
