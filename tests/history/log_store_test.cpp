/*
 * Exercises the storage of session logs and the small files around them: finding a log by key,
 * reading its lines as values or as one JSON text, the title and owner indexes, session images,
 * and appending lines. The tests put files on disk with the test helpers, call one function, and
 * compare its result or the bytes it left behind. Those using the fixture share one data root for
 * the whole process, so files from one test can still be there in the next; they use separate keys
 * or clear what they need first. Reading skips bad lines, while saving and appending report
 * failures through the returned value.
 */
#include "history/log_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/data_root.h"
#include "core/json.h"
#include "history/stream_line.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Every test of this file works below the process's data root (a private temporary folder).
class LogStore : public ::testing::Test {
 protected:
  // The root must be chosen before any folder function is asked for a path. A failed assertion
  // here also keeps the test body from running, so the bodies may dereference data_root()
  // unchecked.
  void SetUp() override {
    choose_data_root();
    ASSERT_TRUE(data_root().has_value());
  }
  // Builds the path directly, without checking the key, so a test can put a file under a name that
  // the lookup itself must refuse.
  static fs::path log_in(const std::string& bucket, const std::string& key) {
    return bucket_dir(bucket) / ("session-" + key + ".jsonl");
  }
};

// The key becomes part of a file name, so separators, dots and spaces are all refused, as are
// bytes outside ASCII. The length edges are 64 (accepted) and 65 (refused). The last row passes an
// explicit length of 3: from the bare literal the string would end at the NUL and become the valid
// key "a".
TEST(SessionKeyRule, LettersDigitsDashUnderscoreOneTo64) {
  struct Row {
    std::string key;
    bool ok;
  } rows[] = {
      {"a1734567890123", true}, {"A-z_0", true},           {std::string(64, 'k'), true},
      {std::string(65, 'k'), false}, {"", false},          {"a.b", false},
      {"a\\b", false},          {"a b", false},            {"a/b", false},
      {"..", false},            {"会话", false},           {std::string("a\0b", 3), false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_valid_session_key(r.key), r.ok) << r.key;
}

TEST_F(LogStore, FolderFunctionsFollowTheDataRoot) {
  fs::path root = *data_root();
  EXPECT_EQ(session_log_path("k1"), root / "logs" / "session-k1.jsonl");
  EXPECT_EQ(session_images_dir("k1"), root / "images" / "k1");
  EXPECT_EQ(bucket_dir("archived"), root / "logs" / "archived");
  // A bucket name that is not recognised gives the active logs folder and no error, so a misspelt
  // name silently points at the active logs.
  EXPECT_EQ(bucket_dir("Trash"), root / "logs") << "bucket names are case-sensitive";
}

TEST_F(LogStore, FindSessionFileSearchesActiveArchivedTrashInOrder) {
  // The archived copy is written first, so finding the active one shows that the search order
  // decides, not the order of creation.
  test::write_file(log_in("archived", "both"), "{}\n");
  test::write_file(log_in("active", "both"), "{}\n");
  test::write_file(log_in("trash", "binned"), "{}\n");
  fs::create_directories(log_in("active", "dironly"));  // a folder bearing a log's name
  test::write_file(log_in("archived", "dironly"), "{}\n");

  auto both = find_session_file("both");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->bucket, "active");
  EXPECT_EQ(both->path, log_in("active", "both"));
  auto binned = find_session_file("binned");
  ASSERT_TRUE(binned);
  EXPECT_EQ(binned->bucket, "trash");
  // A folder does not count as a match. The search passes over the one in active and goes on to
  // the archived file, so testing for mere existence would give the wrong bucket here.
  auto dironly = find_session_file("dironly");
  ASSERT_TRUE(dironly);
  EXPECT_EQ(dironly->bucket, "archived");
  EXPECT_FALSE(find_session_file("nothing"));
}

TEST_F(LogStore, KeysBreakingTheRuleFindNothingEvenWhenTheFileExists) {
  // Each file is really created under the name the key would give, so a miss can come only from
  // the key check and not from an absent file.
  for (std::string key : {std::string(65, 'x'), std::string("a.b"), std::string("a b"), std::string("a\\b")}) {
    test::write_file(log_in("active", key), "{}\n");
    EXPECT_FALSE(find_session_file(key)) << key;
  }
  // An empty key would otherwise match this name exactly.
  test::write_file(logs_dir() / "session-.jsonl", "{}\n");
  EXPECT_FALSE(find_session_file(""));
  // "../x" would name a file outside the logs folder.
  test::write_file(data_root()->string() + "/session-x.jsonl", "{}\n");
  EXPECT_FALSE(find_session_file("../x"));
}

TEST_F(LogStore, ReadSessionLinesKeepsRecordsAndWrapsCliLines) {
  fs::path p = test::fresh_dir("log") / "session-k.jsonl";
  const std::string record = R"({"key":"k","seq":1,"kind":"init","sub":"","t_ms":0,"ts":5,"raw":{"cwd":"/w"}})";
  // Eight lines go in and four come out: the record, the assistant line, the array and the system
  // line. The blank line, the plain text, the object with trailing text and the torn last line are
  // dropped, since none of them parses as a whole JSON value.
  std::string text = record + "\n" + "\n" + "plain text\n" + R"({"type":"assistant","message":{"content":[]}})" +
                     "\n" + R"({"kind":null,"x":1} trailing)" + "\n" + R"([1,2])" + "\n" +
                     R"({"type":"system","subtype":"init"})" + "\n" + R"({"kind":"prompt","raw":{"te)";
  test::write_file(p, text);

  auto lines = read_session_lines(p, "k");
  ASSERT_TRUE(lines.has_value()) << lines.error();
  ASSERT_EQ(lines->size(), 4u);
  // A line that already is a record comes back unchanged, with its own key, seq and ts.
  EXPECT_EQ((*lines)[0], Json::parse(record));
  const Json& wrapped = (*lines)[1];
  // The wrapper takes its key from the argument and its seq from the index in the result. With no
  // subtype in the line sub is empty, and since the line carries no time, t_ms is 0 and ts is left
  // out rather than invented.
  EXPECT_EQ(wrapped, (Json{{"key", "k"}, {"seq", 1}, {"kind", "assistant"}, {"sub", ""}, {"t_ms", 0},
                           {"raw", Json::parse(R"({"type":"assistant","message":{"content":[]}})")}}));
  EXPECT_FALSE(wrapped.contains("ts"));
  EXPECT_EQ((*lines)[2]["seq"], 2);  // position in the result, skipped lines not counted
  // An array has no type member to classify by, so it is kept under the catch-all kind with the
  // whole value in raw.
  EXPECT_EQ((*lines)[2]["kind"], "raw");
  EXPECT_EQ((*lines)[2]["raw"], Json::parse("[1,2]"));
  EXPECT_EQ((*lines)[3]["kind"], "init");
  EXPECT_EQ((*lines)[3]["sub"], "init");
}

TEST_F(LogStore, ReadSessionLinesReadsCrlfLikeLfAndFailsOnUnreadableFiles) {
  fs::path dir = test::fresh_dir("log");
  std::string a = R"({"kind":"a","n":1})", b = R"({"type":"user"})";
  test::write_file(dir / "lf.jsonl", a + "\n" + b + "\n");
  test::write_file(dir / "crlf.jsonl", a + "\r\n" + b + "\r\n");
  auto lf = read_session_lines(dir / "lf.jsonl", "k");
  auto crlf = read_session_lines(dir / "crlf.jsonl", "k");
  ASSERT_TRUE(lf && crlf);
  EXPECT_EQ(*lf, *crlf);
  // The count rules out two results that are equal only because both are empty.
  EXPECT_EQ(lf->size(), 2u);

  test::write_file(dir / "empty.jsonl", "");
  // An empty log is a success with no records; only a file that cannot be read, like the missing
  // one below, gives an error.
  EXPECT_TRUE(read_session_lines(dir / "empty.jsonl", "k")->empty());

  auto missing = read_session_lines(dir / "missing.jsonl", "k");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("读取失败：")) << missing.error();
  // A line in another encoding costs only itself.
  test::write_file(dir / "latin1.jsonl", a + "\n{\"kind\":\"caf\xe9\"}\n" + a + "\n");
  // The lone byte 0xE9 is not valid UTF-8, so the middle line is skipped and its two neighbours
  // survive: three lines, two values.
  auto mixed = read_session_lines(dir / "latin1.jsonl", "k");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->size(), 2u);
}

// The answer text of a log equals the compact text of the values read_session_lines gives, however
// the log falls into pieces and however many pieces are rendered at once: lines cut at a piece's
// end, lines longer than a piece, wrapped values numbered across pieces, CRLF, a line in another
// encoding, a torn last line.
TEST_F(LogStore, JsonTextOfALogMatchesItsValuesForEveryPieceSize) {
  fs::path p = test::fresh_dir("log") / "session-k.jsonl";
  std::string text;
  for (int i = 0; i < 40; ++i) {
    // The text grows by 7 bytes a round, from 0 to 273, so line ends fall at shifting offsets
    // within the pieces. The multi-byte ending lets a cut land inside a character as well.
    text += Json{{"key", "k"}, {"seq", i}, {"kind", i % 3 ? "assistant" : "prompt"}, {"t_ms", i * 1.5},
                 {"raw", {{"text", std::string(static_cast<size_t>(i * 7), 'y') + "中文"}}}}
                .dump();
    text += i % 4 ? "\n" : "\r\n";
    // These lines have no kind and get wrapped, so their seq depends on how many values came
    // before them in the whole log, not in the piece. The escapes must come out as the dump of a
    // parsed value writes them: "\/" becomes a plain slash.
    if (i % 5 == 0) text += R"({"type":"assistant","subtype":"x","message":{"content":["\u4e2d\/"]}})" "\n";
    // Adds a blank line, a line that is not UTF-8 and an array. Copying the array's bytes through
    // would fail the comparison, because 2.50 is dumped as 2.5.
    if (i % 11 == 0) text += "\n{\"kind\":\"caf\xe9\"}\n[1,2.50,\"\\u00e9\"]\n";
  }
  text += R"({"kind":"prompt","raw":{"te)";
  test::write_file(p, text);

  auto values = read_session_lines(p, "k");
  ASSERT_TRUE(values) << values.error();
  // The loop yields 52 values: 40 records, 8 wrapped objects (i divisible by 5) and 4 arrays (i =
  // 0, 11, 22, 33). The bound guards against comparing two nearly empty texts.
  ASSERT_GT(values->size(), 50u);
  const std::string expected = dump_compact(Json(*values));
  // Sizes 1, 7 and 64 cut within lines and are shorter than many of them, 1000 holds several short
  // lines at once, and the last is the size constant from the header.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}, kLogPieceBytes}) {
    for (unsigned workers : {1u, 4u}) {
      auto answer = read_session_json_text(p, "k", workers, piece);
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, expected) << "piece " << piece << ", workers " << workers;
    }
  }

  // With no values the text must still be a valid JSON array, not an empty string.
  test::write_file(p, "");
  auto empty = read_session_json_text(p, "k");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "[]");
}

// A pipe in a log's place is refused at once instead of waiting for a writer.
TEST_F(LogStore, ReadingALogThatIsAPipeFailsWithoutWaiting) {
  const fs::path p = test::fresh_dir("log") / "session-k.jsonl";
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // here, so a reader that did not refuse it would hang the test.
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_EQ(read_session_lines(p, "k").error(), "读取失败：Invalid argument (os error 22)");
  EXPECT_EQ(read_session_json_text(p, "k").error(), "读取失败：Invalid argument (os error 22)");
}

// Only system with subtype init is turned into the kind init; other system lines keep their kind.
// Matching is case-sensitive, so "System" becomes raw, yet its subtype is still carried over. A
// type or subtype that is not a string counts as absent, and a value that is not an object is raw
// with an empty sub.
TEST(StreamLineClass, TableOfTypesAndSubtypes) {
  struct Row {
    const char* json;
    const char* kind;
    const char* sub;
  } rows[] = {
      {R"({"type":"user"})", "user", ""},
      {R"({"type":"assistant","subtype":"x"})", "assistant", "x"},
      {R"({"type":"result","subtype":"success"})", "result", "success"},
      {R"({"type":"system","subtype":"init"})", "init", "init"},
      {R"({"type":"system","subtype":"hook"})", "system", "hook"},
      {R"({"type":"system"})", "system", ""},
      {R"({"type":"System","subtype":"init"})", "raw", "init"},
      {R"({"type":7,"subtype":3})", "raw", ""},
      {R"({"subtype":"s"})", "raw", "s"},
      {R"({})", "raw", ""},
      {R"([{"type":"user"}])", "raw", ""},
      {R"("user")", "raw", ""},
      {R"(null)", "raw", ""},
  };
  for (const auto& r : rows) {
    StreamLineClass c = classify_stream_line(Json::parse(r.json));
    EXPECT_EQ(c.kind, r.kind) << r.json;
    EXPECT_EQ(c.sub, r.sub) << r.json;
  }
}

TEST_F(LogStore, TitlesRoundTripInPrettyFormAndBadFilesReadEmpty) {
  fs::path file = app_data_dir() / "session-titles.json";
  // An earlier test may have left an index in the shared root. A missing file must read as an
  // empty index, not as an error.
  fs::remove(file);
  EXPECT_TRUE(load_titles().titles.empty());

  ASSERT_TRUE(save_titles(Titles{}).has_value());
  // The exact bytes are part of the format: two spaces of indent, no newline at the end, and, as
  // the next save shows, Chinese text written as it is rather than escaped.
  EXPECT_EQ(test::read_file_or_empty(file), "{\n  \"titles\": {}\n}");
  ASSERT_TRUE(save_titles(Titles{{{"k1", "修 \"bug\""}}}).has_value());
  EXPECT_EQ(test::read_file_or_empty(file), "{\n  \"titles\": {\n    \"k1\": \"修 \\\"bug\\\"\"\n  }\n}");
  EXPECT_EQ(load_titles().titles, (std::unordered_map<std::string, std::string>{{"k1", "修 \"bug\""}}));

  // Unknown members and trailing white space are accepted. Otherwise reading is all or nothing: a
  // second value, a repeated titles member, a title that is not a string, a byte order mark or a
  // missing brace makes the whole index read as empty, not just the part concerned.
  struct Row {
    const char* text;
    size_t entries;
  } rows[] = {
      {R"({"titles":{"a":"x"},"other":1})", 1},
      {"{\"titles\":{\"a\":\"x\"}}\n\t ", 1},
      {R"({"other":1})", 0},
      {R"({"titles":{"a":"x"}} {})", 0},
      {R"({"titles":{"a":"x"},"titles":{"b":"y"}})", 0},  // a second "titles" member
      {R"({"titles":{"a":1}})", 0},
      {R"({"titles":["a"]})", 0},
      {R"({"titles":{"a":"x"})", 0},
      {"\xef\xbb\xbf{\"titles\":{\"a\":\"x\"}}", 0},
      {R"([])", 0},
  };
  for (const auto& r : rows) {
    test::write_file(file, r.text);
    EXPECT_EQ(load_titles().titles.size(), r.entries) << r.text;
  }
  // After a broken file the next save holds only the new index.
  test::write_file(file, "{broken");
  ASSERT_TRUE(save_titles(Titles{{{"k2", "新"}}}).has_value());
  EXPECT_EQ(load_titles().titles, (std::unordered_map<std::string, std::string>{{"k2", "新"}}));
}

TEST_F(LogStore, OwnersRoundTripAndStrictReading) {
  fs::path file = logs_dir() / "session-owners.json";
  fs::remove_all(logs_dir());  // save creates the folder
  EXPECT_TRUE(load_session_owners().empty());
  {
    // The caller holds the lock around the save. save_session_owners must not take it itself,
    // since a std::mutex cannot be locked twice by one thread. The inner block releases it before
    // the file is read back.
    std::lock_guard<std::mutex> hold(owners_lock());
    ASSERT_TRUE(save_session_owners({{"k1", "alice"}}).has_value());
  }
  EXPECT_EQ(test::read_file_or_empty(file), "{\n  \"k1\": \"alice\"\n}");
  EXPECT_EQ(load_session_owners(), (SessionOwners{{"k1", "alice"}}));

  // A trailing newline is fine, but a second object or an owner that is not a string empties the
  // whole result, the valid entries included.
  test::write_file(file, "{\"k\":\"bob\"}\n");
  EXPECT_EQ(load_session_owners(), (SessionOwners{{"k", "bob"}}));
  test::write_file(file, "{\"k\":\"bob\"}\n{\"j\":\"eve\"}");
  EXPECT_TRUE(load_session_owners().empty());
  test::write_file(file, R"({"k":null})");
  EXPECT_TRUE(load_session_owners().empty());
}

TEST_F(LogStore, IndexSaveReportsAFolderThatCannotBeMade) {
  fs::path appdata = app_data_dir();
  fs::remove_all(appdata);
  // A plain file stands where the folder belongs, so creating the folder fails.
  test::write_file(appdata, "not a folder");
  auto r = save_titles(Titles{{{"k", "t"}}});
  // Removed before the assertions: a failing one would return early and leave the file blocking
  // the folder for later tests.
  fs::remove(appdata);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建目录失败（" + appdata.string() + "）：")) << r.error();
}

TEST(CurrentUserName, UsernameThenUserTrimmed) {
  struct Row {
    const char* username;  // nullptr: unset
    const char* user;
    std::string expect;    // "-": none
  } rows[] = {
      {"  alice  ", "bob", "alice"}, {"   ", "bob", "bob"},       {nullptr, "\u3000carol\t", "carol"},
      {"", "", "-"},                 {nullptr, nullptr, "-"},     {"\xff", "dave", "dave"},
  };
  // Each row runs in a child process, so the changed environment never reaches the other tests. A
  // USERNAME that is blank after trimming, or not valid UTF-8, is passed over in favour of USER.
  // Trimming also covers the wide space U+3000.
  for (const auto& r : rows) {
    std::string got = test::run_in_child([&] {
      if (r.username) ::setenv("USERNAME", r.username, 1); else ::unsetenv("USERNAME");
      if (r.user) ::setenv("USER", r.user, 1); else ::unsetenv("USER");
      return current_user_name().value_or("-");
    });
    EXPECT_EQ(got, r.expect) << (r.username ? r.username : "(unset)");
  }
}

TEST_F(LogStore, ReadSessionImageChecksNamesAndTakesTheMediaTypeFromTheExtension) {
  fs::path dir = session_images_dir("imgkey");
  for (const char* name : {"1-0.jpg", "a.jpeg", "b.JPG", "gif", "c.webp", "d.png", "e.bmp", "f.gif"}) {
    // Every file holds the same five bytes, the beginning of a PNG, so the differing media types
    // below can only come from the names. The explicit length keeps the NUL.
    test::write_file(dir / name, std::string("\x89PNG\0", 5));
  }
  // The extension is matched in lower case only, and one that is not known falls back to
  // image/png, as b.JPG and e.bmp show. A name without a dot is taken as its own extension, hence
  // "gif". "../imgkey/d.png" leads to an existing file, so it is the name check that refuses it.
  struct Row {
    const char* name;
    const char* media;  // nullptr: nothing
  } rows[] = {
      {"1-0.jpg", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"b.JPG", "image/png"}, {"gif", "image/gif"},
      {"c.webp", "image/webp"},  {"d.png", "image/png"},   {"e.bmp", "image/png"}, {"f.gif", "image/gif"},
      {"missing.png", nullptr},  {"..", nullptr},          {"a..png", nullptr},    {"x\\y.png", nullptr},
      {"../imgkey/d.png", nullptr}, {"", nullptr},
  };
  for (const auto& r : rows) {
    auto img = read_session_image("imgkey", r.name);
    if (!r.media) {
      EXPECT_FALSE(img) << r.name;
      continue;
    }
    ASSERT_TRUE(img) << r.name;
    EXPECT_EQ(img->media_type, r.media) << r.name;
    EXPECT_EQ(img->base64, "iVBORwA=") << r.name;
  }
  // Names may be up to 128 bytes: 124 + 4 is read, 125 + 4 is not. Both files exist, so length
  // alone makes the difference.
  std::string long_name = std::string(125, 'a') + ".png";  // 129 bytes
  test::write_file(dir / long_name, "x");
  EXPECT_FALSE(read_session_image("imgkey", long_name));
  std::string max_name = std::string(124, 'a') + ".png";  // 128 bytes
  test::write_file(dir / max_name, "x");
  EXPECT_TRUE(read_session_image("imgkey", max_name));
  // The session key is checked by the same rule as for logs, before it can become a folder name.
  EXPECT_FALSE(read_session_image("img.key", "d.png"));
  EXPECT_FALSE(read_session_image("", "d.png"));
}

TEST(SessionLogAppend, ManyThreadsGiveWholeLines) {
  fs::path p = test::fresh_dir("append") / "session-k.jsonl";
  constexpr int kThreads = 16, kLines = 150;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. A failed assertion
    // inside returns from this lambda only, so it ends one thread and the others carry on.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lines of different lengths, some past a pipe buffer, with multi-byte text.
        std::string payload(static_cast<size_t>((t * 977 + i * 131) % 9000), t % 2 ? 'x' : 'y');
        Json rec{{"t", t}, {"i", i}, {"text", "事件" + payload}};
        auto r = append_session_log_line(p, rec.dump());
        ASSERT_TRUE(r.has_value()) << r.error();
      }
    });
  }
  for (auto& t : ts) t.join();

  std::string text = test::read_file_or_empty(p);
  ASSERT_TRUE(text.ends_with("\n"));
  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    // Parsing without exceptions gives a discarded value for bad text, so the next assertion can
    // report the byte where two writes got mixed.
    Json v = Json::parse(text.substr(start, nl - start), nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << "a torn line at byte " << start;
    seen.emplace(v["t"].get<int>(), v["i"].get<int>());
    start = nl + 1;
  }
  // Each line carries its own (t, i) pair, so a lost line lowers the count below 16 * 150 = 2400.
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

TEST(SessionLogAppend, RefusesLineBreaksAndDoesNotCreateTheFolder) {
  fs::path dir = test::fresh_dir("append");
  EXPECT_FALSE(append_session_log_line(dir / "s.jsonl", "{\"a\":1}\n{\"b\":2}"));
  EXPECT_FALSE(append_session_log_line(dir / "s.jsonl", "{\"a\":1}\r"));
  // The refusal comes before the file is opened for writing: not even an empty log is left behind.
  EXPECT_FALSE(fs::exists(dir / "s.jsonl"));
  // Unlike the index saves, an append never makes the folder; it creates the file only when its
  // folder is there, and adds the line end itself.
  EXPECT_FALSE(append_session_log_line(dir / "gone" / "s.jsonl", "{}"));
  EXPECT_FALSE(fs::exists(dir / "gone"));
  ASSERT_TRUE(append_session_log_line(dir / "s.jsonl", "{}"));
  ASSERT_TRUE(append_session_log_line(dir / "s.jsonl", "[]"));
  EXPECT_EQ(test::read_file_or_empty(dir / "s.jsonl"), "{}\n[]\n");
}

}  // namespace
}  // namespace velmo
