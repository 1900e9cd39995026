/*
 * Checks that a session can be taken up again from its log. The first tests build records in
 * memory, turn them into a conversation with rebuild_conversation and compare its shape. The later
 * ones write real logs, resume through a test host and look at what a fake model endpoint receives
 * and what is added to the file. They need saved settings before a resume gets as far as the log,
 * and each uses its own session key because the log folder is shared.
 */
#include "agent/resume.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "agent/sessions.h"
#include "agent/window_sink.h"
#include "agent_test_support.h"
#include "core/config.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "history/commands.h"
#include "history/log_store.h"
#include "history/log_writer.h"
#include "support/test_env.h"

namespace velmo {
namespace {

// Every record gets seq 1 unless a test says otherwise, so the rebuild tests depend on the order
// of the records and not on their numbers.
Json rec(const std::string& kind, const Json& raw, uint64_t seq = 1) {
  return {{"key", "rk"}, {"seq", seq}, {"kind", kind}, {"sub", ""}, {"t_ms", 0}, {"raw", raw}};
}
Json prompt(const std::string& text, const Json& images = Json::array()) {
  return rec("prompt", {{"text", text}, {"images", images}});
}
// The role serves twice, as the kind of the record and as the role inside the message, just as
// tool results are logged under "user".
Json said(const std::string& role, const std::vector<Json>& blocks) {
  Json content = Json::array();
  for (const Json& b : blocks) content.push_back(b);
  return rec(role, {{"message", {{"role", role}, {"content", content}}}});
}
Json text_block(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
// A call and its result belong together only through this id, so a test makes an unanswered call
// by leaving out the result.
Json tool_use(const std::string& id) { return {{"type", "tool_use"}, {"id", id}, {"name", "bash"}, {"input", Json::object()}}; }
Json tool_result(const std::string& id) { return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}}; }
// kept counts back from the place where the record stands: the last messages before it that
// outlived the compaction.
Json compact(const std::string& summary, uint64_t kept) {
  return rec("compact", {{"type", "compact"}, {"summary", summary}, {"kept_messages", kept}});
}

// The texts of the messages' first text blocks, "[tool]" for tool-result messages.
std::vector<std::string> shape(const std::vector<Message>& m) {
  // Texts are cut to 9 bytes, which is three Chinese characters, so the long opening of a summary
  // shows as its first three. Blocks of one message are joined, so a summary put in front of a
  // question appears in the same string.
  std::vector<std::string> out;
  for (const Json& msg : m) {
    std::string s = msg["role"].get<std::string>() + ":";
    for (const Json& b : msg["content"]) {
      if (b["type"] == "text") s += b["text"].get<std::string>().substr(0, 9);
      else s += fmt::format("[{}]", b["type"].get<std::string>());
    }
    out.push_back(s);
  }
  return out;
}

class Resume : public ::testing::Test {
 protected:
  // Runs before each test, because the log, picture and settings paths used below need a data
  // root.
  void SetUp() override { choose_data_root(); }
};

// A rebuilt conversation has to start with the user, and each tool call in it needs its result and
// an id not used before. The rows break these rules one by one.
TEST_F(Resume, EndsAreRepaired) {
  struct Row {
    const char* name;
    std::vector<Json> records;
    std::vector<std::string> expect;
  } rows[] = {
      {"leading events and assistant dropped",
       {rec("init", {}), rec("notice", {{"text", "n"}}), said("assistant", {text_block("早")}), prompt("问"),
        said("assistant", {text_block("答")})},
       {"user:问", "assistant:答"}},
      {"log ending in tool_use",
       {prompt("问"), said("assistant", {tool_use("t1")}), said("user", {tool_result("t1")}),
        said("assistant", {text_block("再跑"), tool_use("t2")})},
       {"user:问", "assistant:[tool_use]", "user:[tool_result]"}},
      {"paused turn mid-log loses its call",
       {prompt("问"), said("assistant", {text_block("先看"), tool_use("t1")}), prompt("别跑了"),
        said("assistant", {tool_use("t2")}), prompt("好")},
       {"user:问", "assistant:先看", "user:别跑了", "user:好"}},
      {"prompt without text or pictures", {rec("prompt", Json::object()), prompt("问")}, {"user:问"}},
      {"answers that said nothing",
       {prompt("问"), said("assistant", {}), prompt("再问"), said("assistant", {text_block(" \n")}),
        said("assistant", {tool_use("t9")}), prompt("三问"), said("assistant", {text_block("答")})},
       {"user:问", "user:再问", "user:三问", "assistant:答"}},
      {"a call id that comes again",
       {prompt("问"), said("assistant", {tool_use("t1")}), said("user", {tool_result("t1")}),
        said("assistant", {text_block("又跑"), tool_use("t1")}), said("user", {tool_result("t1")}),
        said("assistant", {text_block("完")})},
       {"user:问", "assistant:[tool_use]", "user:[tool_result]", "assistant:又跑", "assistant:完"}},
  };
  // An unanswered call at the very end takes its whole message with it, text included. In the
  // middle of the log only the call goes and the text stays, so a message that held nothing else
  // disappears and two user messages may then stand side by side. A repeated call id loses its
  // second call and result but keeps the text next to it.
  for (const auto& r : rows) EXPECT_EQ(shape(rebuild_conversation(r.records, "rk")), r.expect) << r.name;
}

TEST_F(Resume, PicturesComeBackFromThePictureFolder) {
  test::write_file(session_images_dir("rk") / "a.png", "PNG");
  // The record claims another type for the first picture, and the second file doesn't exist.
  const Json images = Json::array({{{"file", "a.png"}, {"mime", "image/gif"}}, {{"file", "gone.jpg"}}});
  auto m = rebuild_conversation({prompt("看图", images), said("assistant", {text_block("好")})}, "rk");
  // The picture stands before the text, and the missing file is left out without spoiling the
  // message.
  ASSERT_EQ(shape(m), (std::vector<std::string>{"user:[image]看图", "assistant:好"}));
  // The type follows the stored .png file and not the record. The data is the file in base64: the
  // three bytes "PNG" give "UE5H".
  EXPECT_EQ(m[0]["content"][0]["source"]["media_type"], "image/png");
  EXPECT_EQ(m[0]["content"][0]["source"]["data"], "UE5H");

  // A picture-only first message opens the conversation.
  m = rebuild_conversation({prompt("", images)}, "rk");
  EXPECT_EQ(shape(m), std::vector<std::string>{"user:[image]"});
}

TEST_F(Resume, CompactionCutsWhereItHappened) {
  // Odd numbers are questions and even ones answers, so the number in a text shows its place.
  std::vector<Json> ten;
  for (int i = 1; i <= 10; ++i)
    ten.push_back(i % 2 ? prompt("问" + std::to_string(i)) : said("assistant", {text_block("答" + std::to_string(i))}));
  auto with_compact_after = [&](size_t pos, std::vector<Json> marks) {
    std::vector<Json> out(ten.begin(), ten.begin() + static_cast<long>(pos));
    for (auto& m : marks) out.push_back(m);
    out.insert(out.end(), ten.begin() + static_cast<long>(pos), ten.end());
    return out;
  };

  // Kept 3 after the 6th: messages 4..6 with the summary ahead, then 7..10.
  auto m = rebuild_conversation(with_compact_after(6, {compact("摘要", 3)}), "rk");
  auto s = shape(m);
  // One summary, messages 4 to 6 and messages 7 to 10 make 8. Message 4 is an answer, so the
  // summary needs a user message of its own ahead of it.
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[0], "user:【以下");
  EXPECT_EQ(s[1], "assistant:答4");
  EXPECT_EQ(s[2], "user:问5");
  EXPECT_EQ(s[7], "assistant:答10");

  // Kept more than there were: everything, no summary; an empty summary falls back to the earlier record.
  EXPECT_EQ(rebuild_conversation(with_compact_after(10, {compact("摘要", 12)}), "rk").size(), 10u);
  m = rebuild_conversation(with_compact_after(10, {compact("旧摘要", 2), compact("", 1)}), "rk");
  // Here the first kept message is already a question, so the summary becomes its first block and
  // no message is added.
  EXPECT_EQ(shape(m), (std::vector<std::string>{"user:【以下问9", "assistant:答10"}));
  EXPECT_NE(m[0]["content"][0]["text"].get<std::string>().find("旧摘要"), std::string::npos);

  // The kept tail never opens with tool results whose call was cut away.
  std::vector<Json> tools = {prompt("问"), said("assistant", {tool_use("t1")}), said("user", {tool_result("t1")}),
                             said("assistant", {text_block("完")}), compact("摘要", 2), prompt("再问")};
  // Keeping 2 of the four messages would start at the tool result. The cut moves back by one so
  // that its call comes along, which makes three kept messages.
  s = shape(rebuild_conversation(tools, "rk"));
  EXPECT_EQ(s, (std::vector<std::string>{"user:【以下", "assistant:[tool_use]", "user:[tool_result]",
                                         "assistant:完", "user:再问"}));
}

// The start is the larger of the highest seq and the number of records. Going by the last record
// would give 7 in the second case and hand out used numbers again; going by seq alone would give 0
// in the third.
TEST_F(Resume, SequenceContinuesAboveEveryRecordAndSeq) {
  EXPECT_EQ(resumed_seq_start({rec("init", {}, 1), rec("prompt", {}, 2)}), 2u);
  EXPECT_EQ(resumed_seq_start({rec("init", {}, 40), rec("prompt", {}, 7)}), 40u);
  EXPECT_EQ(resumed_seq_start({rec("init", {}, 0), rec("a", {}, 0), rec("b", {}, 0)}), 3u);
}

// A log that a write-back cut short by an older build left with a tool round twice, the second time
// after the round's end: the resumed conversation holds each record once, and the model takes the
// request (its fake refuses a tool_use id that comes twice, as the API does).
TEST_F(Resume, RecordsALogHoldsTwiceComeBackOnce) {
  fakes::ModelEndpoint ep;
  ep.enqueue(fakes::ModelEndpoint::sse(test::text_answer({"接着来"})));
  ASSERT_TRUE(save_settings_to_disk(test::endpoint_settings(ep)));
  test::TestHost t;
  // Adds the number and time that a written log line has. A repeated line is then the same as its
  // first copy in every byte, unlike two records that merely say the same thing.
  auto logged = [](uint64_t seq, Json r) {
    r["seq"] = seq;
    r["ts"] = 1760000000000 + seq;
    return r.dump() + "\n";
  };
  const std::vector<std::string> records = {
      logged(1, prompt("跑一下")),
      logged(2, said("assistant", {text_block("好"), tool_use("t1")})),
      logged(3, said("user", {tool_result("t1")})),
      logged(4, said("assistant", {tool_use("t2")})),
      logged(5, said("user", {tool_result("t2")})),
      logged(6, said("assistant", {text_block("跑完了")})),
  };
  std::string log;
  for (const std::string& r : records) log += r;
  // The copy starts at the second record, so the log holds 6 + 5 = 11 lines and the question isn't
  // repeated.
  for (size_t i = 1; i < records.size(); ++i) log += records[i];
  std::filesystem::create_directories(logs_dir());
  test::write_file(session_log_path("twice"), log);

  auto r = resume_agent_session(t.host, "twice");
  ASSERT_TRUE(r) << r.error();
  // The count given to the user is that of the rebuilt messages, 6, and not of the 11 lines.
  EXPECT_EQ(*r, "已接上 6 条历史消息，可以接着聊了");
  ASSERT_TRUE(send_agent_message(t.host, "twice", "再问", {}));
  ASSERT_TRUE(t.bus.wait_kind("result"));
  ASSERT_EQ(ep.requests().size(), 1u);
  const Json sent = ep.requests()[0].json()["messages"];
  std::vector<std::string> calls;
  for (const Json& m : sent)
    for (const Json& b : m["content"])
      if (b["type"] == "tool_use") calls.push_back(b["id"]);
  // Each id comes once and in the old order. A check of the count alone would miss a call that was
  // lost while another stayed double.
  EXPECT_EQ(calls, (std::vector<std::string>{"t1", "t2"})) << sent.dump();
  const std::vector<Json> answers = t.bus.kind("assistant");  // the model took the request
  ASSERT_FALSE(answers.empty());
  EXPECT_NE(answers.back().dump().find("接着来"), std::string::npos);
}

// Lines of a log, each parsed; a line that does not parse fails the test.
std::vector<Json> parsed_lines(const std::filesystem::path& p) {
  // Handles a last line without a newline and skips empty lines, so it can also read a log that
  // ends in the middle.
  std::vector<Json> out;
  const std::string text = test::read_file_or_empty(p);
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty()) out.push_back(Json::parse(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// A session killed while its log cannot be written (a folder stands in its place): the records it
// held come back with the log, and the session resumed from it numbers on after them.
TEST_F(Resume, RecordsHeldWhenTheSessionIsKilledComeBackAndLaterOnesNumberOnAfterThem) {
  fakes::ModelEndpoint ep;
  ASSERT_TRUE(save_settings_to_disk(test::endpoint_settings(ep)));
  const std::filesystem::path log = session_log_path("heldkill");
  std::filesystem::create_directories(logs_dir());
  Json first = prompt("问");
  first["key"] = "heldkill";
  Json second = said("assistant", {text_block("答")});
  second["seq"] = 2;
  test::write_file(log, first.dump() + "\n" + second.dump() + "\n");
  const std::filesystem::path aside = log.string() + ".aside";
  const std::string child = test::run_in_child([&] {
    test::RecordingBus bus;
    // The last argument is the highest number already in the log, so the next event gets 3.
    WindowSink sink(bus, nullptr, "heldkill", log, MonoClock::now(), 2);
    std::filesystem::rename(log, aside);
    // Opening a folder for writing fails, so from here on the sink can't add to its log and has to
    // hold its records some other way.
    std::filesystem::create_directory(log);
    sink.event("prompt", "", {{"text", "再问"}, {"images", Json::array()}});
    // SIGKILL follows at once and runs no destructors. Whatever should outlive the process must be
    // on disk by the time event() returns.
    sink.event("assistant", "", {{"message", {{"role", "assistant"}, {"content", Json::array({text_block("再答")})}}}});
    ::kill(::getpid(), SIGKILL);
    return std::string("not killed");
  });
  // The child dies before it can return its text. An empty answer therefore shows that the kill
  // really happened at that point.
  ASSERT_EQ(child, "");
  // The folder has to go before the old log can take its name back.
  std::filesystem::remove(log);
  std::filesystem::rename(aside, log);

  test::TestHost t;
  auto r = resume_agent_session(t.host, "heldkill");
  ASSERT_TRUE(r) << r.error();
  // Two messages from the log and two that were held make 4.
  EXPECT_EQ(*r, "已接上 4 条历史消息，可以接着聊了");
  ASSERT_TRUE(t.bus.wait_kind("init"));
  stop_agent_session(t.host, "heldkill");
  ASSERT_TRUE(t.bus.wait_event("session-exit"));
  // Reading the log before every thread has ended could miss lines that are still being written.
  t.threads.join_all();
  std::vector<std::pair<uint64_t, std::string>> logged;
  for (const Json& line : parsed_lines(log)) logged.emplace_back(line["seq"].get<uint64_t>(), line["kind"].get<std::string>());
  ASSERT_GE(logged.size(), 5u);
  // The held records get 3 and 4 behind the old ones, and the new session's init gets 5. Had the
  // session started first, it would have taken 3 itself.
  EXPECT_EQ(std::vector(logged.begin(), logged.begin() + 5),
            (std::vector<std::pair<uint64_t, std::string>>{
                {1, "prompt"}, {2, "assistant"}, {3, "prompt"}, {4, "assistant"}, {5, "init"}}));
  // The side file is gone once its records are in the log, so the next resume can't add them
  // again.
  EXPECT_FALSE(std::filesystem::exists(kept_records_path(log)));
}

TEST_F(Resume, ALiveSessionStoppedMovedAndTornGoesOnInTheSameLog) {
  fakes::ModelEndpoint ep;
  test::TestHost t;
  // Answers are handed out in the order they are queued: the first for the live session, the
  // second after the resume.
  ep.enqueue(fakes::ModelEndpoint::sse(test::text_answer({"收到"})));
  ep.enqueue(fakes::ModelEndpoint::sse(test::text_answer({"又收到"})));
  ASSERT_TRUE(save_settings_to_disk(test::endpoint_settings(ep)));
  auto key = start_agent_session(t.host);
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(send_agent_message(t.host, *key, "你好", {}));
  ASSERT_TRUE(t.bus.wait_kind("result"));
  // A session that is still running is refused, since two writers on one log would both hand out
  // numbers.
  EXPECT_EQ(resume_agent_session(t.host, *key).error(), "这个会话正在运行，不用续接");
  stop_agent_session(t.host, *key);
  // Stopping only asks the session to end. The resume below would still be refused if it came
  // before the exit.
  ASSERT_TRUE(t.bus.wait_event("session-exit"));

  ASSERT_TRUE(move_history(*key, "archived"));
  // The move changed the path, so the log is looked up again by its key.
  const std::filesystem::path log = find_session_file(*key)->path;
  const uint64_t last_seq = parsed_lines(log).back()["seq"].get<uint64_t>();
  ASSERT_TRUE(append_line(log, "{\"key\":\"torn"));  // a crash mid-line

  auto r = resume_agent_session(t.host, *key);
  ASSERT_TRUE(r) << r.error();
  // The torn line isn't counted and doesn't stop the resume.
  EXPECT_EQ(*r, "已接上 2 条历史消息，可以接着聊了");
  ASSERT_TRUE(send_agent_message(t.host, *key, "再问", {}));
  // The bus still holds the first session's result, so the wait is for the second one.
  ASSERT_TRUE(t.bus.wait_kind("result", 2));

  const Json sent = ep.requests().at(1).json()["messages"];
  // Two messages from before and the new question, so the model gets the old context along with
  // it.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["content"].dump(), R"([{"text":"你好","type":"text"}])");
  EXPECT_EQ(sent[1]["role"], "assistant");
  EXPECT_EQ(sent[2]["content"][0]["text"], "再问");

  // The torn line stays alone on its line; every line written after it parses and numbers on.
  const std::string text = test::read_file_or_empty(log);
  const size_t torn = text.find("{\"key\":\"torn\n");
  ASSERT_NE(torn, std::string::npos);
  uint64_t seq = last_seq;
  size_t start = torn + std::string("{\"key\":\"torn\n").size();
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const Json line = Json::parse(text.substr(start, nl - start));
    // Numbers have to rise but may skip, so the check is "greater than" and not "one more".
    EXPECT_GT(line["seq"].get<uint64_t>(), seq);
    seq = line["seq"].get<uint64_t>();
    start = nl + 1;
  }
  // Without this the loop would also pass if nothing at all had been written after the torn line.
  EXPECT_GT(seq, last_seq);
  // The resumed session writes to the archived log where it lies and starts no second file at the
  // usual place.
  EXPECT_FALSE(std::filesystem::exists(session_log_path(*key)));
}

// The sidebar moves or purges the log while a resume has read it but not yet entered its session.
TEST_F(Resume, AMoveOrPurgeWhileTheLogIsReadIsSeenBeforeTheSessionStarts) {
  fakes::ModelEndpoint ep;
  // One answer is enough, as the purge row never gets as far as sending a message.
  ep.enqueue(fakes::ModelEndpoint::sse(test::text_answer({"又收到"})));
  ASSERT_TRUE(save_settings_to_disk(test::endpoint_settings(ep)));
  const std::string records = prompt("你好").dump() + "\n" + said("assistant", {text_block("收到")}).dump() + "\n";
  struct Row {
    const char* what;
    const char* key;
    const char* before;  // the bucket the log lies in when the resume starts
    bool purge;
  };
  // Each row on its own: a failed assertion ends only its row.
  auto check = [&](const Row& row) {
    SCOPED_TRACE(row.what);
    test::TestHost t;
    const std::string key = row.key;
    std::filesystem::create_directories(logs_dir());
    test::write_file(session_log_path(key), records);
    ASSERT_TRUE(move_history(key, row.before));
    const std::filesystem::path read_at = find_session_file(key)->path;
    // The same question the sidebar asks: a key found among the agents belongs to a live session,
    // and its log may not be moved.
    const SessionInUse in_use = [&](std::string_view k) { return (*t.agents.lock())->contains(std::string(k)); };
    bool moved = false;
    // The function passed here runs after the log was read and before the session is entered, so
    // the change lands in that gap on every run and needs no lucky timing.
    auto r = resume_agent_session(t.host, key, [&] {
      moved = row.purge ? purge_history(key, in_use).has_value() : move_history(key, "archived", in_use).has_value();
    });
    // The change has to succeed, or the rest of the row would only test an ordinary resume.
    ASSERT_TRUE(moved);
    if (row.purge) {
      // A purge in the gap ends as if the log had never been there. No session stays behind that
      // would write the deleted file anew.
      EXPECT_EQ(r.error(), fmt::format("找不到会话 {} 的记录", key));
      EXPECT_TRUE((*t.agents.lock())->empty());
      EXPECT_FALSE(find_session_file(key));
      return;
    }
    ASSERT_TRUE(r) << r.error();
    const std::filesystem::path now = find_session_file(key)->path;
    ASSERT_NE(now, read_at);
    // The session must use the new path. Had it kept the one it read from, its first write would
    // have made a second log there.
    EXPECT_EQ((*agent_session_status(t.host, key))->at("log_path"), now.string());
    ASSERT_TRUE(send_agent_message(t.host, key, "再问", {}));
    ASSERT_TRUE(t.bus.wait_kind("result"));
    stop_agent_session(t.host, key);
    ASSERT_TRUE(t.bus.wait_event("session-exit"));
    // One log, where the sidebar put it, with the new records after the old.
    EXPECT_FALSE(std::filesystem::exists(read_at));
    const auto lines = parsed_lines(now);
    // The two old records are still there and at least one new line follows them.
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines.back()["kind"], "result");
  };
  check(Row{"move", "a1700000000101", "active", false});
  check(Row{"purge", "a1700000000102", "trash", true});
}

// Also fixes the order of the checks. The configuration is removed first, yet keys that look like
// paths are still answered with "not found", so the key is checked before the settings, and the
// settings before the log is looked for.
TEST_F(Resume, RefusalsNameTheirReasons) {
  test::TestHost t;
  std::filesystem::remove(config_file_path());  // saved by another test of this program
  EXPECT_EQ(resume_agent_session(t.host, "a\\b").error(), "找不到会话 a\\b 的记录");
  EXPECT_EQ(resume_agent_session(t.host, "a..b").error(), "找不到会话 a..b 的记录");
  EXPECT_EQ(resume_agent_session(t.host, "nolog").error(), "尚未配置 API 信息，请先完成设置");
  fakes::ModelEndpoint ep;
  ASSERT_TRUE(save_settings_to_disk(test::endpoint_settings(ep)));
  EXPECT_EQ(resume_agent_session(t.host, "nolog").error(), "找不到会话 nolog 的记录");
  std::filesystem::create_directories(logs_dir());
  // The log exists and can be read, but init and notice records give no messages, so there is
  // nothing to send to the model.
  test::write_file(session_log_path("quiet"), rec("init", {}).dump() + "\n" + rec("notice", {}).dump() + "\n");
  EXPECT_EQ(resume_agent_session(t.host, "quiet").error(), "这个会话里还没有可接上的对话内容");
  // No refusal may leave an entry behind, or a later attempt with that key would be told that the
  // session is running.
  EXPECT_TRUE((*t.agents.lock())->empty());
}

}  // namespace
}  // namespace velmo
