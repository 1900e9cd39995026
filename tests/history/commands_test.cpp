/*
 * Runs the history commands against real files below the process's data root: listing, title
 * derivation, rename, move, purge, bounded reads and pictures. The free helpers build single JSON
 * records and padded log bodies, the fixture writes them into a bucket's folder, and each test
 * calls a command, then checks both what it returns and what is left on disk. All tests share one
 * data root and the process environment, so the fixture empties the store and clears the user name
 * variables before each test; a test must write its logs and set its user after that.
 */
#include "history/commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "core/data_root.h"
#include "core/fs.h"
#include "core/tool_journal.h"
#include "history/log_store.h"
#include "history/log_writer.h"
#include "support/pipe_wait.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// The newline is part of the record, so bodies are built by plain concatenation. The "key" inside
// is "k" whatever session the file is named for; the budget test relies on that prefix.
std::string line(const std::string& kind, const Json& raw) {
  return Json{{"key", "k"}, {"seq", 1}, {"kind", kind}, {"sub", ""}, {"t_ms", 0}, {"raw", raw}}.dump() + "\n";
}
std::string prompt(const std::string& text) { return line("prompt", {{"text", text}, {"images", Json::array()}}); }
std::string assistant(const std::string& text) {
  return line("assistant",
              {{"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}});
}
// A notice line that pads a log to `bytes` (at least one line).
std::string padded(std::string body, size_t bytes) {
  // Each pad carries its JSON envelope on top of the x's, so the result usually overshoots: with
  // 50 bytes left, 50 x's plus the envelope are added. A body already long enough comes back
  // unchanged. Callers that need an exact size must cut it.
  while (body.size() < bytes) {
    std::string pad = line("notice", {{"text", std::string(std::min<size_t>(200, bytes - body.size()), 'x')}});
    body += pad;
  }
  return body;
}

class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data root is chosen once per process: each test starts from an empty store below it.
    choose_data_root();
    ASSERT_TRUE(data_root().has_value());
    root_ = *data_root();
    for (const fs::path& p : {logs_dir(), app_data_dir(), images_dir(), checkpoints_dir()}) fs::remove_all(p);
    // With neither variable set the listing does not filter by owner, so tests that don't care
    // about owners see every log. Earlier values are kept for TearDown.
    for (const char* v : {"USERNAME", "USER"}) {
      if (const char* old = ::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  // Both variables are unset before the restore, so one that a test set but that did not exist
  // earlier does not leak into the next test.
  void TearDown() override {
    ::unsetenv("USERNAME");
    ::unsetenv("USER");
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
  // Writes the body as it is, without padding: a log meant to be listed must be brought to the
  // 2048-byte floor by its caller.
  static fs::path log(const std::string& bucket, const std::string& key, const std::string& body) {
    fs::path p = bucket_dir(bucket) / ("session-" + key + ".jsonl");
    fs::create_directories(p.parent_path());
    test::write_file(p, body);
    return p;
  }
  static std::vector<std::string> keys(const std::vector<HistoryItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.key);
    return out;
  }
  fs::path root_;
};

TEST_F(HistoryCommands, ListingTakesTheSizeFloorAndOnlySessionLogs) {
  // Padding overshoots, so the body is cut to exactly 2047 bytes, one below the floor. The newline
  // added for "exact" makes 2048, which is listed, while "small" is not.
  const std::string body2047 = padded(prompt("小的"), 2047).substr(0, 2047);
  log("active", "small", body2047);
  log("active", "exact", body2047 + "\n");
  log("active", "big", padded(prompt("大的"), 5000));
  // These decoys are all above the floor, so only their names can keep them out: a different
  // prefix, a .json ending, an empty key, an upper-case extension, and the records kept beside a
  // log.
  test::write_file(logs_dir() / "diag.log", std::string(4096, 'x'));
  test::write_file(logs_dir() / "session-owners.json", "{}" + std::string(4096, ' '));
  test::write_file(logs_dir() / "session-.jsonl", std::string(4096, 'x'));
  test::write_file(logs_dir() / "session-up.JSONL", std::string(4096, 'x'));
  test::write_file(kept_records_path(logs_dir() / "session-big.jsonl"), padded(prompt("留着的"), 4096));
  log("archived", "old", padded(prompt("归档"), 3000));

  // "Archived" is not recognised as a bucket and falls back to the active one. The keys are sorted
  // because this check is about which logs appear, not their order.
  auto active = keys(list_history("Archived"));  // not the archive: letter case counts
  std::sort(active.begin(), active.end());
  EXPECT_EQ(active, (std::vector<std::string>{"big", "exact"}));
  EXPECT_EQ(keys(list_history("archived")), std::vector<std::string>{"old"});
  EXPECT_TRUE(list_history("trash").empty());

  const auto items = list_history("active");
  // The ordered JSON type keeps insertion order, so this pins the order of the fields as well as
  // their names.
  const OrderedJson j = history_item_json(items.front());
  std::vector<std::string> order;
  for (const auto& [k, v] : j.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"key", "title", "custom", "updated_ms", "bytes"}));
}

TEST_F(HistoryCommands, DerivedTitles) {
  std::string line201;
  for (int i = 0; i < 200; ++i) line201 += line("notice", {{"text", "x"}});
  struct Row {
    const char* name;
    std::string body;
    std::string title;
  } rows[] = {
      {"continue then text", prompt("继续") + prompt("  第二个问题  "), "第二个问题"},
      {"30 chars with a break", prompt("一二三四五六七八九十\n一二三四五六七八九十一二三四五六七八九十"),
       "一二三四五六七八九十 一二三四五六七八九十一二三…"},
      {"exactly 24", prompt("一二三四五六七八九十一二三四五六七八九十一二三四"), "一二三四五六七八九十一二三四五六七八九十一二三四"},
      {"assistant only", line("assistant", {{"message", {{"role", "assistant"}, {"content", {{{"type", "tool_use"}}}}}}}) +
                             assistant("  ") + assistant("答复一") + assistant("答复二"),
       "答复一"},
      {"prompt beats earlier assistant", assistant("先说的") + prompt("后问的"), "后问的"},
      {"prompt on line 201", line201 + prompt("太晚了"), "（空会话）"},
      {"foreign line mid-log", prompt("继续") + "{\"kind\":\"prompt\",\"raw\":{\"text\":\"\xc4\xe3\xba\xc3\"}}\n" +
                                   "{\"torn\n" + prompt("后面的"),
       "后面的"},
      {"long lines before it", line("notice", {{"text", std::string(5000, 'x')}}) +
                                   line("notice", {{"text", std::string(40000, 'y')}}) + prompt("长行之后"),
       "长行之后"},
      {"kind written with escapes", "{\"kind\":\"\\u0070rompt\",\"raw\":{\"text\":\"转义的\"}}\n", "转义的"},
      {"last line unterminated", [] { std::string b = padded("", 2048) + prompt("末行"); b.pop_back(); return b; }(),
       "末行"},
  };
  for (const auto& r : rows) {
    // Padding goes after the row's own lines, so it never moves a prompt to a later line. The
    // unterminated row is already over 2048 bytes, so nothing is appended and its last line stays
    // without a newline.
    const fs::path p = log("active", "t", padded(r.body, 2048));
    EXPECT_EQ(derive_session_title(p), r.title) << r.name;
  }
}

TEST_F(HistoryCommands, OwnerFilterIgnoresAsciiCase) {
  log("active", "mine", padded(prompt("a"), 3000));
  log("active", "theirs", padded(prompt("b"), 3000));
  log("active", "nobodys", padded(prompt("c"), 3000));
  // "nobodys" is left out of the owner index on purpose: a log without an owner is shown to every
  // user.
  ASSERT_TRUE(save_session_owners({{"mine", "OWNER1"}, {"theirs", "other"}}));
  auto sorted = [&] {
    auto k = keys(list_history("active"));
    std::sort(k.begin(), k.end());
    return k;
  };
  ::setenv("USER", "owner1", 1);
  EXPECT_EQ(sorted(), (std::vector<std::string>{"mine", "nobodys"}));
  ::setenv("USER", "other", 1);
  EXPECT_EQ(sorted(), (std::vector<std::string>{"nobodys", "theirs"}));
  ::unsetenv("USER");
  EXPECT_EQ(sorted(), (std::vector<std::string>{"mine", "nobodys", "theirs"}));
}

TEST_F(HistoryCommands, ParallelListingEqualsASerialOne) {
  for (int i = 0; i < 100; ++i)
    log("active", fmt::format("s{}", i), padded(prompt(fmt::format("问题 {}", i)), 2048 + i * 10));
  const auto serial = list_history("active", 1);
  const auto parallel = list_history("active", 8);
  ASSERT_EQ(serial.size(), 100u);
  ASSERT_EQ(parallel.size(), serial.size());
  // Compared index by index, so the parallel listing must give the same order too, not just the
  // same set.
  for (size_t i = 0; i < serial.size(); ++i) {
    EXPECT_EQ(parallel[i].key, serial[i].key);
    EXPECT_EQ(parallel[i].title, serial[i].title);
    EXPECT_EQ(parallel[i].bytes, serial[i].bytes);
  }
}

TEST_F(HistoryCommands, RenameSetsCutsAndClearsTheCustomTitle) {
  log("active", "r1", padded(prompt("原来的"), 3000));
  // 50 characters are cut to 40 and an ellipsis is added, so the stored title is longer than the
  // limit by that one character.
  ASSERT_TRUE(rename_history("r1", std::string(50, 'a')));
  auto items = list_history("active");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].custom);
  EXPECT_EQ(items[0].title, std::string(40, 'a') + "…");
  // Space, tab and the full-width space all count as blank. A blank name removes the entry from
  // the index instead of storing an empty title, and the listing goes back to the derived one.
  ASSERT_TRUE(rename_history("r1", " \t　"));
  EXPECT_TRUE(load_titles().titles.empty());
  items = list_history("active");
  EXPECT_FALSE(items[0].custom);
  EXPECT_EQ(items[0].title, "原来的");
  EXPECT_EQ(rename_history("nope", "x").error(), "找不到会话 nope");
}

TEST_F(HistoryCommands, RenameRefusesToReplaceAnUnreadableIndex) {
  log("active", "r2", padded(prompt("x"), 3000));
  // A folder where the index file should be cannot be read, yet exists.
  fs::create_directories(app_data_dir() / "session-titles.json");
  auto r = rename_history("r2", "新名字");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写入索引失败：")) << r.error();
  // The failed rename must leave what stands in the index's place, since writing a fresh index
  // over one that could not be read would drop the titles of other sessions.
  EXPECT_TRUE(fs::is_directory(app_data_dir() / "session-titles.json"));
}

TEST_F(HistoryCommands, MoveNeverOverwrites) {
  const fs::path p = log("active", "m1", "a\n");
  // Moving a log to the bucket it is already in succeeds and changes nothing.
  EXPECT_TRUE(move_history("m1", "active"));
  EXPECT_TRUE(fs::exists(p));
  // Any other bucket name means the active folder, where the log already lies.
  const fs::path dest = bucket_dir("bogus") / "session-m1.jsonl";
  EXPECT_EQ(move_history("m1", "bogus").error(), "目标位置已经有同名会话：" + dest.string());
  // Records kept beside the log go with it.
  test::write_file(kept_records_path(p), "b\n");
  ASSERT_TRUE(move_history("m1", "archived"));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(fs::exists(kept_records_path(p)));
  EXPECT_EQ(read_kept_records(bucket_dir("archived") / "session-m1.jsonl"), "b\n");
  EXPECT_EQ(find_session_file("m1")->bucket, "archived");
  // A dangling link at the destination counts as taken.
  fs::create_directories(bucket_dir("trash"));
  // An existence check that follows links would report this destination as free, so the link
  // itself has to be looked at.
  fs::create_symlink(root_ / "nowhere", bucket_dir("trash") / "session-m1.jsonl");
  EXPECT_TRUE(move_history("m1", "trash").error().starts_with("目标位置已经有同名会话："));
  EXPECT_EQ(test::read_file_or_empty(bucket_dir("archived") / "session-m1.jsonl"), "a\n");
}

TEST_F(HistoryCommands, PurgeTakesOnlyTrashAndLeavesLinkTargetsAlone) {
  log("active", "p1", "x\n");
  log("archived", "p2", "x\n");
  // The refusal names the bucket the log is in, and the log must be moved to the trash before it
  // can be purged.
  EXPECT_EQ(purge_history("p1").error(), "这个会话在「进行中」里，不能直接彻底删除。先把它删进回收站。");
  EXPECT_EQ(purge_history("p2").error(), "这个会话在「已归档」里，不能直接彻底删除。先把它删进回收站。");

  const fs::path p3 = log("trash", "p3", "x\n");
  test::write_file(kept_records_path(p3), "y\n");
  // The picture folder and the checkpoint's "files" are links to this outside folder. Purging must
  // remove the links without descending into them, which keep.png shows below.
  const fs::path outside = test::fresh_dir("outside");
  test::write_file(outside / "keep.png", "png");
  fs::create_directories(images_dir());
  fs::create_symlink(outside, session_images_dir("p3"));
  test::write_file(checkpoints_dir() / "p3" / "index.jsonl", "{}\n");
  fs::create_symlink(outside, checkpoints_dir() / "p3" / "files");
  // "-sub" followed by a number marks a sub-agent of p3, whose checkpoints go too; "p3-subx" only
  // shares the prefix and must stay.
  test::write_file(checkpoints_dir() / "p3-sub1" / "index.jsonl", "{}\n");
  test::write_file(checkpoints_dir() / "p3-subx" / "index.jsonl", "{}\n");
  ASSERT_TRUE(save_titles({{{"p3", "t"}, {"p2", "u"}}}));
  ASSERT_TRUE(save_session_owners({{"p3", "me"}}));
  // Its tool journal and its sub-agents' go with it; another session's stay.
  for (const auto* k : {"p3", "p3-sub1-1766000000000-42", "p3x", "p2", "p2-sub1-1766000000000-42"})
    test::write_file(tool_journal_path(k), "{}\n");

  ASSERT_TRUE(purge_history("p3"));
  EXPECT_FALSE(fs::exists(tool_journal_path("p3")));
  EXPECT_FALSE(fs::exists(tool_journal_path("p3-sub1-1766000000000-42")));
  // "p3x" guards against matching by bare prefix, and the p2 journals against removing every
  // sub-agent journal.
  for (const auto* k : {"p3x", "p2", "p2-sub1-1766000000000-42"}) EXPECT_TRUE(fs::exists(tool_journal_path(k))) << k;
  EXPECT_FALSE(find_session_file("p3"));
  EXPECT_FALSE(fs::exists(kept_records_path(p3)));
  // symlink_status examines the link itself rather than the folder it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(session_images_dir("p3"))));
  EXPECT_FALSE(fs::exists(checkpoints_dir() / "p3"));
  EXPECT_FALSE(fs::exists(checkpoints_dir() / "p3-sub1"));
  EXPECT_TRUE(fs::exists(checkpoints_dir() / "p3-subx"));
  EXPECT_EQ(test::read_file_or_empty(outside / "keep.png"), "png");
  // Only p2's title is left; the owner index held p3 alone, so it ends up empty.
  EXPECT_EQ(load_titles().titles.size(), 1u);
  EXPECT_TRUE(load_session_owners().empty());
}

// A named pipe in place of the title index, the owner index or a picture is a read failure at once:
// listing, renaming, the owner check and the picture answer without a writer ever coming.
TEST_F(HistoryCommands, IndexesAndPicturesThatArePipesAnswerAtOnce) {
  log("active", "p1", padded(prompt("管道"), 3000));
  ::setenv("USER", "me", 1);
  const fs::path titles = app_data_dir() / "session-titles.json";
  const fs::path owners = logs_dir() / "session-owners.json";
  const fs::path picture = session_images_dir("p1") / "x.png";
  // One pipe at a time, so that a call that waits on one is freed by the test.
  const auto plant = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
  };
  const std::string invalid = "Invalid argument (os error 22)";
  plant(titles);

  std::vector<HistoryItem> listed;
  EXPECT_TRUE(test::returns_without_a_writer(titles, [&] { listed = list_history("active"); }));
  ASSERT_EQ(keys(listed), std::vector<std::string>{"p1"});
  // An unreadable title index costs only the custom titles: the log is still listed under its
  // derived one.
  EXPECT_EQ(listed[0].title, "管道");
  // A default std::expected holds success, so the check below passes only if the call really
  // stored an error.
  std::expected<void, std::string> renamed;
  EXPECT_TRUE(test::returns_without_a_writer(titles, [&] { renamed = rename_history("p1", "新"); }));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(), "写入索引失败：" + invalid);

  // The pipe is removed before the next is planted, so each call meets just one unreadable file.
  fs::remove(titles);
  plant(owners);
  EXPECT_TRUE(test::returns_without_a_writer(owners, [&] { listed = list_history("active"); }));
  // USER is set here, yet an owner index that cannot be read hides nothing in the listing; only
  // the checked loader reports the error.
  EXPECT_EQ(keys(listed), std::vector<std::string>{"p1"});
  std::expected<SessionOwners, std::string> read_owners;
  EXPECT_TRUE(test::returns_without_a_writer(owners, [&] { read_owners = load_session_owners_checked(); }));
  ASSERT_FALSE(read_owners.has_value());
  EXPECT_EQ(read_owners.error(), invalid);

  fs::remove(owners);
  plant(picture);
  // Starts with a value, so the nullopt expected below must have come from the call.
  std::optional<std::string> url = "unset";
  EXPECT_TRUE(test::returns_without_a_writer(picture, [&] { url = session_image_data_url("p1", "x.png"); }));
  EXPECT_EQ(url, std::nullopt);
  // A log that is a pipe is not listed and not read for a title.
  ASSERT_EQ(::mkfifo((logs_dir() / "session-p2.jsonl").c_str(), 0600), 0);
  std::string title;
  EXPECT_TRUE(test::returns_without_a_writer(logs_dir() / "session-p2.jsonl",
                                             [&] { title = derive_session_title(logs_dir() / "session-p2.jsonl"); }));
  EXPECT_EQ(title, kEmptySessionTitle);
}

// Reads of every size draw on one memory budget: with the budget taken, the read of a small log
// waits for its share; reads side by side never hold more than the budget between them, and a read
// that needs more than the whole budget still runs, alone.
TEST_F(HistoryCommands, ReadsShareOneMemoryBudget) {
  const fs::path small = log("active", "small", padded(prompt("小"), 3000));
  log("active", "big", padded(prompt("大"), 300'000));
  const uint64_t big_share = history_text_share(fs::file_size(logs_dir() / "session-big.jsonl"));
  {
    ReadBudget budget(history_text_share(fs::file_size(small)));
    // Held in an optional so that the whole budget can be given back at a chosen moment, with
    // reset().
    std::optional<ReadBudget::Share> all(budget.take(budget.limit()));
    // std::launch::async is needed: a deferred task would start only at get(), and the loop below
    // would never see a waiter.
    auto waiting = std::async(std::launch::async, [&] { return read_history_text("small", budget); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (budget.waiting() < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(budget.waiting(), 1u);
    // A zero wait only asks for the state: the read is queued for its share and has not finished.
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    all.reset();
    {
      auto text = waiting.get();
      ASSERT_TRUE(text) << text.error();
      EXPECT_TRUE(text->value.starts_with(R"([{"key":"k")")) << text->value.substr(0, 40);
      // The share lives inside the result, so the memory stays counted until text leaves this
      // block; the check after it then expects zero.
      EXPECT_EQ(budget.in_use(), text->share.bytes());  // held with the answer
    }
    EXPECT_EQ(budget.in_use(), 0u);
  }
  {
    // Room for two big reads at a time, for six at once; then one of the values of the big log,
    // which take more than the whole budget.
    ReadBudget budget(big_share * 2 + 1000);
    // Read without passing this test's budget, so it gives the expected text without affecting the
    // peak measured below.
    const auto serial = read_history_text("big");
    ASSERT_TRUE(serial);
    // Each answer is let go as soon as it is there (a caller holding answers while it waits for
    // another read would wait forever), as the dispatcher does once it has handed one on.
    std::vector<std::future<std::string>> reads;
    for (int i = 0; i < 6; ++i)
      reads.push_back(std::async(std::launch::async, [&] {
        // Only the string leaves the lambda; the share is returned when text is destroyed here. An
        // error comes back as its text, so the comparison below fails and shows it.
        auto text = read_history_text("big", budget);
        return text ? std::move(text->value) : text.error();
      }));
    for (auto& r : reads) EXPECT_EQ(r.get(), serial->value);
    EXPECT_LE(budget.peak(), budget.limit());
    // Shows that the reads were charged at all; without it, a peak of zero would also satisfy the
    // upper bound.
    EXPECT_GE(budget.peak(), big_share);
    ASSERT_GT(history_values_share(fs::file_size(logs_dir() / "session-big.jsonl")), budget.limit());
    {
      auto values = read_history("big", budget);
      ASSERT_TRUE(values);
      // A request above the limit is held to the limit. Two text reads together stay 1000 bytes
      // below it, so a peak of exactly the limit comes from this read.
      EXPECT_EQ(budget.peak(), budget.limit());
    }
    EXPECT_EQ(budget.in_use(), 0u);
  }
}

TEST_F(HistoryCommands, ReadAndImagesRefuseKeysThatBreakTheRule) {
  const fs::path p = log("active", "a.b", padded(prompt("手放的"), 3000));
  // The listing takes the key from the file name as it stands, but every command given that key
  // answers as if the session did not exist.
  EXPECT_EQ(keys(list_history("active")), std::vector<std::string>{"a.b"});
  EXPECT_EQ(read_history("a.b").error(), "找不到会话 a.b");
  EXPECT_EQ(rename_history("a.b", "x").error(), "找不到会话 a.b");
  EXPECT_EQ(move_history("a.b", "trash").error(), "找不到会话 a.b");
  EXPECT_EQ(purge_history("a.b").error(), "找不到会话 a.b");

  // A torn tail and a foreign-encoded line cost only themselves.
  log("active", "r", prompt("一") + "\xb0\xa1\n" + prompt("二") + "{\"kind\":\"pro");
  auto lines = read_history("r");
  ASSERT_TRUE(lines);
  // The two prompts survive; the undecodable line between them and the unfinished last one are
  // dropped. The log is far below 2048 bytes, so the listing's size floor does not apply to
  // reading.
  ASSERT_EQ(lines->value.size(), 2u);
  EXPECT_EQ(lines->value[1]["raw"]["text"], "二");

  test::write_file(session_images_dir("r") / "x.png", "\x89PNG");
  // The four bytes 89 50 4E 47 encode as "iVBO" for the first three and "Rw==" for the last.
  EXPECT_EQ(session_image_data_url("r", "x.png"), "data:image/png;base64,iVBORw==");
  EXPECT_EQ(session_image_data_url("r", "x..png"), std::nullopt);
  EXPECT_EQ(history_log_dir_text(), logs_dir().string());
}

}  // namespace
}  // namespace velmo
