// Compaction: the cut, the wrapping of the memo, the summary request in both forms, and its failures.
#include "agent/compaction.h"

#include <gtest/gtest.h>

#include "agent/messages.h"
#include "fakes/model_endpoint.h"
#include "fakes/recording_sink.h"
#include "http/session_client.h"
#include "message_literals.h"
#include "providers/endpoints.h"

namespace velmo {
namespace {

using fakes::ModelEndpoint;
using fakes::RecordingSink;
using fakes::ScriptedResponse;

using test::assistant_text;
using test::J;
using test::user_text;
// Builds the exact text expected around a memo. The note goes in unchanged, so any blanks or
// newlines at its ends must show up in the comparison.
std::string wrapped(const std::string& note) {
  return "【以下是此前对话的摘要 —— 原始记录已从上下文里移出以腾出空间，内容仍然有效，请当作已经发生过的事实】\n" + note +
         "\n【摘要结束，下面是接着进行的对话】";
}

TEST(BuildCompactedMessages, PutsTheWrappedNoteAtTheHead) {
  struct Row {
    const char* name;
    std::vector<Message> in;
    std::vector<Message> out;
  };
  // The rows compare against this block, so each list below is compacted with the same note, "N".
  const Json note_block = {{"type", "text"}, {"text", wrapped("N")}};
  const std::vector<Row> rows = {
      {"empty list", {}, {}},
      {"first not an object", {Json("x")}, {Json("x")}},
      {"leading assistant gets a user message of its own",
       {assistant_text("a")},
       {Json{{"role", "user"}, {"content", Json::array({note_block})}}, assistant_text("a")}},
      {"array content gets the block in front",
       {user_text("u")},
       {Json{{"role", "user"}, {"content", Json::array({note_block, Json{{"type", "text"}, {"text", "u"}}})}}}},
      {"string content becomes two blocks",
       {Json{{"role", "user"}, {"content", "plain"}}},
       {Json{{"role", "user"}, {"content", Json::array({note_block, Json{{"type", "text"}, {"text", "plain"}}})}}}},
      {"other content drops the note",
       {Json{{"role", "user"}, {"content", 5}}},
       {Json{{"role", "user"}, {"content", 5}}}},
  };
  // Takes each row by value because build_compacted_messages edits the list in place.
  for (auto row : rows) {
    build_compacted_messages(row.in, "N");
    EXPECT_EQ(Json(row.in), Json(row.out)) << row.name;
  }
}

// The cut is the index of the first message that is kept. A tool result cannot open the kept part,
// since the call it answers would then be gone.
TEST(CompactionCut, FallsBackToAnAssistantMessageWhenNoUserTextFollowsTheFirst) {
  const std::vector<Message> tools = {
      user_text("做事"),
      J(R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{"path":"a"}}]})"),
      J(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"x"}]}]})"),
      assistant_text("好了"),
  };
  // Index 2 is a user message but holds a tool result, and index 0 would drop nothing, so the
  // closing assistant text at 3 is taken.
  EXPECT_EQ(choose_compaction_cut(tools, 1000000), 3u);
  // Every primary candidate's tail is too big: the last one keeps the smallest tail.
  const std::vector<Message> big = {user_text("0"), user_text(std::string(300, 'a')), assistant_text(std::string(300, 'b')),
                                    user_text(std::string(300, 'c')), assistant_text(std::string(300, 'd'))};
  // User texts stand at 1 and 3. Cutting at 1 keeps 1,200 letters and cutting at 3 keeps 600;
  // neither fits a limit of 10, so 3 wins.
  EXPECT_EQ(choose_compaction_cut(big, 10), 3u);
  // With room for everything the earliest candidate is taken, which keeps the most messages.
  EXPECT_EQ(choose_compaction_cut(big, 1000000), 1u);
  // One exchange alone gives no cut, even though an assistant message follows the first.
  EXPECT_EQ(choose_compaction_cut({user_text("a"), assistant_text("b")}, 100), std::nullopt);
}

TEST(CompactionRequest, TranscriptLabelsSkipsBlanksAndCutsLongMessages) {
  const std::string long_text(5000, 'z');
  // The image message has no text and the assistant's single space is blank, so neither leaves a
  // label: the expected tail goes straight from the greeting to the long answer, cut from 5,000
  // letters to 4,000.
  const std::string text = compaction_request_text(
      {user_text("你好"), J(R"({"role":"user","content":[{"type":"image","source":{}}]})"), assistant_text(" "),
       assistant_text(long_text)});
  EXPECT_TRUE(text.starts_with("下面是一段你和用户之前的对话记录（可能已被截断）。\n请把它压缩成一段**给未来的你看的备忘**，要求：\n"));
  const std::string tail = "7. 只输出备忘本身，不要写「好的，我来总结」这类开场白。\n\n===== 对话记录 =====\n【用户】你好\n【助手】" +
                           std::string(4000, 'z') + "\n…（此处过长已截断）\n";
  EXPECT_TRUE(text.ends_with(tail)) << text.substr(text.size() - 200);

  // The limit counts characters: 4,000 of them (12,000 bytes of Chinese) stay whole, one more is cut
  // back to 4,000.
  std::string exact;
  for (int i = 0; i < 4000; ++i) exact += "中";
  EXPECT_TRUE(compaction_request_text({user_text(exact)}).ends_with("【用户】" + exact + "\n"));
  EXPECT_TRUE(
      compaction_request_text({user_text(exact + "文")}).ends_with("【用户】" + exact + "\n…（此处过长已截断）\n"));
}

// Each test runs one compaction of the same four messages against a loopback endpoint. The
// provider starts in the Anthropic form, and a test that needs another form or window changes
// config before it calls compact.
class Compaction : public ::testing::Test {
 protected:
  ModelEndpoint ep;
  std::shared_ptr<http::Client> client = http::session_http_client();
  SessionConfig config;
  RecordingSink sink{"a1"};
  std::atomic<bool> stop{false};
  // The user text at index 2 is the one candidate after the first message, so the two long
  // messages are dropped and the last two are kept.
  std::vector<Message> history = {user_text(std::string(600, 'a')), assistant_text(std::string(600, 'b')),
                                  user_text("最近的问题"), assistant_text("最近的回答")};

  void SetUp() override {
    config.provider.endpoint_url = providers::messages_url(ep.base_url());
    config.provider.api_key = "sk-c";
    config.provider.model = "m-c";
    config.provider.context_window = 400;
  }
  // A threshold of 0 is reached by any estimate, so the default leaves the decision to the other
  // conditions.
  bool compact(uint64_t threshold = 0) { return compact_history(*client, config, history, sink, stop, threshold); }
};

// The thinking block is left out of the memo. The two text blocks are joined with nothing between
// them and not trimmed, which gives " 备忘AB\n".
TEST_F(Compaction, ReplacesTheOlderPartWithTheMemoAndReportsIt) {
  ep.enqueue(ScriptedResponse::text(
      200, R"({"content":[{"type":"thinking","thinking":"…"},{"type":"text","text":" 备忘A"},{"type":"text","text":"B\n"}]})",
      "application/json"));
  // Must be read before compacting, because compact replaces the messages in history. The
  // threshold is inclusive: an equal estimate compacts, while one token more, tried in a later
  // test, does not.
  const uint64_t before = conversation_estimate(history);
  ASSERT_TRUE(compact(before));  // exactly at the threshold
  // Four messages become two, not three: the memo goes into the kept user message as its first
  // block, so user and assistant still alternate.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["content"][0]["text"], wrapped(" 备忘AB\n"));
  EXPECT_EQ(history[0]["content"][1]["text"], "最近的问题");
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "compact");
  EXPECT_EQ(events[0].sub, "");
  // The event's after_tokens is the estimate of the list with the memo already in it, so it is
  // computed here from the changed history.
  EXPECT_EQ(events[0].raw.dump(),
            Json({{"type", "compact"}, {"before_tokens", before}, {"after_tokens", conversation_estimate(history)},
                  {"dropped_messages", 2}, {"kept_messages", 2}, {"summary", " 备忘AB\n"}})
                .dump());
  // The keys come out in alphabetical order, whatever order they were written in.
  EXPECT_TRUE(events[0].raw.dump().starts_with("{\"after_tokens\":"));

  const auto req = ep.requests().at(0);
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "sk-c");
  // This form sends the key in both headers; the chat completions form sends the bearer header
  // without x-api-key.
  EXPECT_EQ(req.header("authorization"), "Bearer sk-c");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  const Json body = req.json();
  EXPECT_EQ(body["model"], "m-c");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["system"],
            "你是一个对话压缩器。只输出压缩后的备忘正文，不要任何开场白、不要复述原文、不要解释你在做什么。");
  // Model, max_tokens, system and messages make up the whole body, so the summary request offers
  // no tools and asks for no stream.
  EXPECT_EQ(body.size(), 4u);
  const std::string text = body["messages"][0]["content"][0]["text"];
  EXPECT_NE(text.find("【用户】" + std::string(600, 'a') + "\n【助手】"), std::string::npos);
  // The recent question stays in the conversation word for word, so it must not be summarised as
  // well.
  EXPECT_EQ(text.find("最近的问题"), std::string::npos);
}

// Here the instruction to the summariser travels as the first message, with the role system,
// instead of in a field of its own.
TEST_F(Compaction, OpenAiFormTakesTheMemoFromTheFirstChoice) {
  config.provider.endpoint_url = providers::chat_completions_url(ep.base_url());
  config.provider.chat_completions = true;
  ep.enqueue(ScriptedResponse::text(200, R"({"choices":[{"message":{"content":"OpenAI 备忘"}}]})", "application/json"));
  ASSERT_TRUE(compact());
  EXPECT_EQ(history[0]["content"][0]["text"], wrapped("OpenAI 备忘"));
  const auto req = ep.requests().at(0);
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-c");
  EXPECT_FALSE(req.header("x-api-key").has_value());
  EXPECT_EQ(req.json()["messages"][0]["role"], "system");
}

// The rows share one history, so each failure has to leave it untouched for the next row as well
// as for the final comparison.
TEST_F(Compaction, FailuresLeaveTheConversationAndSayWhy) {
  const auto original = history;
  // The reason in the middle of a line may hold a parser's own wording, so just its start and end
  // are checked. An empty line_end matches any line.
  struct Row {
    ScriptedResponse answer;
    std::string line_start;
    std::string line_end;
  };
  // The third answer is a space, a newline and an ideographic space, which together count as
  // empty. The last has no content field and gives the same line.
  const std::vector<Row> rows = {
      {ModelEndpoint::error(500, "{}"), "[压缩] 摘要失败（模型服务那边出错了（HTTP 500）", "），本轮沿用完整历史"},
      {ScriptedResponse::text(200, "not json"), "[压缩] 摘要失败（返回的不是合法 JSON：", "（not json）），本轮沿用完整历史"},
      {ScriptedResponse::text(200, R"({"content":[{"type":"text","text":" \n\u3000"}]})"),
       "[压缩] 摘要返回空内容，本轮沿用完整历史", ""},
      {ScriptedResponse::text(200, R"({"id":"x"})"), "[压缩] 摘要返回空内容，本轮沿用完整历史", ""},
  };
  for (const auto& row : rows) {
    ep.enqueue(row.answer);
    // A new sink for each row, so that exactly one line and no event can be expected every time.
    RecordingSink s("a1");
    EXPECT_FALSE(compact_history(*client, config, history, s, stop, 0));
    ASSERT_EQ(s.stderr_lines().size(), 1u);
    const std::string line = s.stderr_lines()[0];
    EXPECT_TRUE(line.starts_with(row.line_start)) << line;
    EXPECT_TRUE(line.ends_with(row.line_end)) << line;
    EXPECT_TRUE(s.events().empty());
    EXPECT_EQ(Json(history), Json(original));
  }
}

// Three cases are skipped in silence: an estimate under the threshold, a window of 0, and a list
// too short to cut. A stop is reported instead, as a failed summary.
TEST_F(Compaction, NothingIsSentBelowTheThresholdWithoutAWindowOrWhenStopped) {
  const uint64_t total = conversation_estimate(history);
  EXPECT_FALSE(compact(total + 1));
  config.provider.context_window = 0;
  EXPECT_FALSE(compact());
  config.provider.context_window = 400;
  std::vector<Message> one = {user_text("a")};
  EXPECT_FALSE(compact_history(*client, config, one, sink, stop, 0));
  // Checked before the stop flag is set, since the stopped case does write a line to this same
  // sink.
  EXPECT_TRUE(sink.stderr_lines().empty());
  stop.store(true);
  EXPECT_FALSE(compact());
  EXPECT_EQ(sink.stderr_lines(), std::vector<std::string>{"[压缩] 摘要失败（已停止），本轮沿用完整历史"});
  // Covers all the calls above: the stopped one also ends before anything reaches the endpoint.
  EXPECT_EQ(ep.request_count(), 0u);
}

}  // namespace
}  // namespace velmo
