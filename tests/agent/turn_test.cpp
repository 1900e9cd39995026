// The turn loop against the loopback model endpoint: recoveries, limits, context upkeep, queued
// messages, and the tool round's entry point.
#include "agent/turn.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/answer_checks.h"
#include "agent/session_task.h"
#include "agent_test_support.h"
#include "fakes/recording_sink.h"
#include "http/session_client.h"
#include "message_literals.h"
#include "providers/endpoints.h"
#include "support/test_env.h"

namespace velmo {
namespace {

using fakes::AnthropicStream;
using fakes::ModelEndpoint;
using fakes::RecordingSink;

using test::assistant_text;
using test::user_text;

// Builds the full event stream of an answer that holds one "read" call and nothing else. With the
// default stop reason the turn goes on to a tool round. Callers pass a different id for each
// answer so that a tool_result can be matched to its own call.
std::string tool_answer(const std::string& id, const std::string& stop_reason = "tool_use") {
  return AnthropicStream()
      .message_start(10)
      .tool_use_block(0, id, "read", {R"({"path":"nope.txt"})"})
      .message_delta(stop_reason, 5)
      .message_stop()
      .body();
}

// Owns what a turn works on, so a test can preset fields before run() and look at them afterwards.
// The history, the sink and the endpoint's request log outlive the call, and that is where the
// tests find their evidence. Build a new one per scenario, because scripted answers and history
// would otherwise carry over.
struct Harness {
  ModelEndpoint ep;
  std::shared_ptr<http::Client> client = http::session_http_client();
  SessionConfig config;
  std::vector<Message> history;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  RecordingSink sink{"a1700000000000"};
  std::string system = "系统提示";
  // A test that needs the round budget to run out lowers these two before calling run(); the
  // budget is their product.
  uint32_t rounds = kSessionRoundsPerSegment;
  uint32_t segments = kSessionSegments;
  InputReceiver* queue = nullptr;

  // A window of 0 stands for a model whose context size is not known. The body can already ask ep
  // for its address, since members are constructed before it runs.
  explicit Harness(uint64_t context_window = 128000) {
    config.provider.endpoint_url = providers::messages_url(ep.base_url());
    config.provider.api_key = "sk-test";
    config.provider.model = "test-model";
    config.provider.context_window = context_window;
    config.work_dir = test::fresh_dir("work");
  }

  // Runs one turn to its end on the calling thread. The message and the inputs are locals of this
  // call, while history and sink belong to the harness and keep what the turn added. The tool
  // state is new on each call, so nothing in it passes from one run to the next.
  TurnOutcome run(const std::string& text, std::vector<InputImage> images = {}) {
    InputMessage m{text, std::move(images)};
    // Designated initializers have to follow the declaration order of TurnInputs, so a new field
    // goes in at its declared place.
    TurnInputs in{.system_prompt = system,
                  .sink = sink,
                  .background = nullptr,
                  .queue = queue,
                  .client = *client,
                  .config = config,
                  .history = history,
                  .message = m,
                  .stop = stop,
                  .rounds_per_segment = rounds,
                  .segment_count = segments,
                  .mode = ToolMode::main,
                  .tool_state = std::make_shared<SessionToolState>(),
                  .stream_limits = test::TestHost::fast_limits().stream};
    return run_turn(in);
  }
  // Keeps the order of emission, which lets tests check what came first as well as what came at
  // all.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : sink.events()) out.push_back(e.kind);
    return out;
  }
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& e : sink.events())
      if (e.kind == "notice") out.push_back(e.raw["text"].get<std::string>());
    return out;
  }
  // Requests are numbered from 0 in order of arrival, and at() throws when there are too few. That
  // is why tests usually assert the request count before reading a body.
  Json body(size_t i) const { return ep.requests().at(i).json(); }
};

TEST(Turn, ContextOverflowDropsTheOldestHistoryOnceAndRepeatsTheRound) {
  Harness h(0);  // no context window: the overflow target is 64000
  // The first message alone is far over the target, so dropping it is enough. What is left then
  // starts with an assistant message, which decides where the note can go.
  h.history = {user_text(std::string(200000, 'x')), assistant_text("一"), user_text("二"), assistant_text("三")};
  h.ep.enqueue(ModelEndpoint::error(
      400, ModelEndpoint::anthropic_error_body("invalid_request_error", "prompt is too long: context_length exceeded")));
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"继续"})));
  const TurnOutcome out = h.run("四");
  // The dereference after << is evaluated only when the expectation fails, and in that case the
  // optional holds a value.
  EXPECT_FALSE(out.end_text.has_value()) << *out.end_text;
  // The rejected request does not count as a turn; only the round that got an answer does.
  EXPECT_EQ(out.num_turns, 1u);
  // (The model client may add its own notice about the large request first.)
  ASSERT_FALSE(h.notices().empty());
  EXPECT_EQ(h.notices().back(), "这个会话的上下文超过了模型上限，已经自动丢掉最早的一段历史，重试一次。");
  ASSERT_EQ(h.ep.request_count(), 2u);
  // Four history messages plus the new question.
  EXPECT_EQ(h.body(0)["messages"].size(), 5u);
  const Json second = h.body(1)["messages"];
  ASSERT_EQ(second.size(), 5u);  // the note's own user message, then messages 1..4
  EXPECT_EQ(second[0]["role"], "user");
  const std::string note = second[0]["content"][0]["text"];
  EXPECT_TRUE(note.starts_with("【以下是此前对话的摘要")) << note;
  EXPECT_NE(note.find("（系统提示）上面这段对话太长"), std::string::npos);
  // The kept part opens with an assistant message, so the note cannot be folded into it and needs
  // a user message of its own. Compare the compaction test below, where the tail starts with a
  // user message and the memo becomes its first block.
  EXPECT_EQ(second[1], assistant_text("一"));
  // The repeated round asked for the model again.
  int waiting = 0;
  // One waiting_model state belongs to the rejected request and one to its repeat.
  for (const auto& e : h.sink.events())
    if (e.kind == "task_state" && e.raw["state"] == "waiting_model") ++waiting;
  EXPECT_EQ(waiting, 2);
}

TEST(Turn, OverflowWithTooShortAHistoryEndsTheTurnWithTheError) {
  Harness h(0);
  // With the question there are three short messages, which leaves no old part to give up. The
  // error therefore ends the turn at once, with neither a notice nor a second request.
  h.history = {user_text("一"), assistant_text("二")};
  h.ep.enqueue(ModelEndpoint::error(400, ModelEndpoint::anthropic_error_body("x", "maximum context length is 8k")));
  const TurnOutcome out = h.run("三");
  ASSERT_TRUE(out.end_text.has_value());
  EXPECT_NE(out.end_text->find("HTTP 400"), std::string::npos);
  EXPECT_TRUE(h.notices().empty());
  EXPECT_EQ(h.ep.request_count(), 1u);
}

TEST(Turn, MaxTokensLimitIsLoweredOnceThenTheSecondErrorEndsTheTurn) {
  Harness h;
  // The error text names two numbers, the 64000 that was asked for and the 8192 that is allowed.
  // The retry has to pick the second.
  const std::string limit_error = ModelEndpoint::anthropic_error_body(
      "invalid_request_error", "max_tokens: 64000 > 8192, which is the maximum allowed; must be <= 8192");
  h.ep.enqueue(ModelEndpoint::error(400, limit_error));
  // The same error again offers no lower limit than the one already in use, so the turn must end
  // here and not loop.
  h.ep.enqueue(ModelEndpoint::error(400, limit_error));
  const TurnOutcome out = h.run("写");
  ASSERT_EQ(h.ep.request_count(), 2u);
  EXPECT_EQ(h.body(0)["max_tokens"], 64000);
  EXPECT_EQ(h.body(1)["max_tokens"], 8192);
  EXPECT_EQ(h.notices(),
            std::vector<std::string>{"上游这个渠道单次最多只能生成 8192 个 token（我们原来要 64000），已经自动降下来重试。"});
  ASSERT_TRUE(out.end_text.has_value());
  EXPECT_NE(out.end_text->find("HTTP 400"), std::string::npos);
}

TEST(Turn, ThinkingOnlyAnswerAfterARaisedLimitIsDroppedAndAskedAgain) {
  Harness h;
  // The ceiling named here lies above the 64000 that was requested. The next request repeats
  // 64000, and the higher figure is used only after an answer has spent its whole allowance on
  // thinking: 64000, 64000, then 128000.
  h.ep.enqueue(ModelEndpoint::error(400, ModelEndpoint::anthropic_error_body("x", "max_tokens too large, max is 128000")));
  h.ep.enqueue(ModelEndpoint::sse(AnthropicStream()
                                      .message_start(10)
                                      .thinking_block(0, {"想了很久"}, "sig")
                                      .message_delta("max_tokens", 64000)
                                      .message_stop()
                                      .body()));
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"答案"})));
  const TurnOutcome out = h.run("难题");
  EXPECT_FALSE(out.end_text.has_value());
  ASSERT_EQ(h.ep.request_count(), 3u);
  EXPECT_EQ(h.body(1)["max_tokens"], 64000);
  EXPECT_EQ(h.body(2)["max_tokens"], 128000);
  EXPECT_EQ(h.notices().at(1),
            "这一轮模型只「想」没写：64000 个 token 全被思考吃光了。已经把单次额度提到 128000，同一个问题原样重发一次。");
  // The dropped answer is neither in the conversation nor reported.
  EXPECT_EQ(h.history.size(), 2u);
  int assistants = 0;
  for (const auto& k : h.kinds()) assistants += k == "assistant";
  EXPECT_EQ(assistants, 1);
  EXPECT_EQ(out.num_turns, 1u);
  // The 7 is the usage of the final text answer.
  EXPECT_EQ(out.output_tokens, 64000u + 7u);  // the dropped answer's usage still counts
}

TEST(Turn, AnswersThatShowNothingEndWithTheirTextsAndStayOutOfTheConversation) {
  // Three answers with nothing to show. The first has no message_delta, so no stop reason arrives
  // and the text says it is unknown. The last hits the token limit as in the test above, but no
  // upstream error has named a higher ceiling, so the turn ends without asking again.
  const struct {
    const char* name;
    std::string body;
    std::string end_text;
  } rows[] = {
      {"no blocks", AnthropicStream().message_start(1).message_stop().body(),
       "模型这一轮没有返回任何内容（stop_reason = 未知）。再问一次试试。"},
      {"white space only", AnthropicStream().message_start(1).text_block(0, {" \n "}).message_delta("end_turn", 1).message_stop().body(),
       "模型这一轮没有返回任何内容（stop_reason = end_turn）。再问一次试试。"},
      {"thinking only", AnthropicStream().message_start(1).thinking_block(0, {"嗯"}).message_delta("max_tokens", 64000).message_stop().body(),
       "模型这一轮把 64000 个 token 全用在「思考」上了，正文一个字都没写出来。这个渠道最多只给到这么多，再往上会被上游直接拒。"
       "这不是你的操作问题：把任务说小一点（拆成两步问），或换一个思考更短的模型。"},
  };
  for (const auto& row : rows) {
    Harness h;
    h.ep.enqueue(ModelEndpoint::sse(row.body));
    const TurnOutcome out = h.run("喂");
    // An empty optional compares unequal to any string, so a turn that ended without a text fails
    // here too.
    EXPECT_EQ(out.end_text, row.end_text) << row.name;
    // The conversation keeps the question only; the event still reports the answer as it came.
    ASSERT_EQ(h.history.size(), 1u) << row.name;
    EXPECT_EQ(h.history[0]["role"], "user") << row.name;
    const std::vector<std::string> kinds = h.kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "assistant"), 1) << row.name;
  }
}

TEST(Turn, MaxTokensStopWithAToolCallEndsWithoutRunningItAndKeepsItOutOfTheHistory) {
  Harness h;
  h.ep.enqueue(ModelEndpoint::sse(AnthropicStream()
                                      .message_start(10)
                                      .text_block(0, {"我来读文件"})
                                      .tool_use_block(1, "toolu_1", "read", {R"({"path":"a.txt"})"})
                                      .message_delta("max_tokens", 64000)
                                      .message_stop()
                                      .body()));
  const TurnOutcome out = h.run("读一下");
  EXPECT_EQ(out.end_text, "回答被截断了，里面的工具调用没有执行。说「继续」我接着做。");
  EXPECT_EQ(out.tool_calls, 0u);
  ASSERT_EQ(h.history.size(), 2u);
  // The text stays but the call is taken out. A tool_use with no tool_result after it would make
  // the next request invalid for the Messages API.
  EXPECT_EQ(h.history[1]["content"], Json::parse(R"([{"type":"text","text":"我来读文件"}])"));
  for (const auto& e : h.sink.events()) {
    if (e.kind == "assistant") {
      EXPECT_EQ(e.raw["message"]["content"].size(), 2u);  // the event keeps it whole
    }
  }
}

TEST(Turn, ToolCallsRunThroughTheToolRoundAndSegmentsEndInAResumablePause) {
  Harness h;
  // Two segments of one round give a budget of two rounds. The first tool answer uses up segment 1
  // and brings the notice about going on; the second uses up segment 2 and brings the pause.
  h.rounds = 1;
  h.segments = 2;
  h.ep.enqueue(ModelEndpoint::sse(tool_answer("toolu_1")));
  h.ep.enqueue(ModelEndpoint::sse(tool_answer("toolu_2")));
  const TurnOutcome out = h.run("读 nope.txt");
  EXPECT_EQ(h.ep.request_count(), 2u);
  EXPECT_EQ(out.tool_calls, 2u);
  EXPECT_EQ(out.num_turns, 2u);
  EXPECT_FALSE(out.end_text.has_value());  // a pause is no failure
  EXPECT_EQ(h.notices(),
            (std::vector<std::string>{
                "已自动续上第 2/2 段（每段最多 1 轮，总共最多 2 轮）。任务还在跑，随时可以按停止。",
                "这一轮的工具额度跑满了（2 段 × 1 轮 = 2 轮）。没出错，已经做出来的东西都在工作目录里。要接着干就点下面的「继续」。"}));
  for (const auto& e : h.sink.events()) {
    if (e.kind != "notice") continue;
    // The two notices differ in their fields: the one about going on carries segment numbers, the
    // pause carries the resumable mark.
    if (e.raw.contains("segment")) {
      EXPECT_EQ(e.raw["segment"], 2);
      EXPECT_EQ(e.raw["segments"], 2);
      EXPECT_EQ(e.raw["rounds"], 1);
    } else {
      EXPECT_EQ(e.raw["resumable"], true);
    }
  }
  // Each round's results went back as one user message and a "user" event.
  ASSERT_EQ(h.history.size(), 5u);
  // The history is question, call, results, call, results, so index 2 holds the results of the
  // first round.
  const Json& results = h.history[2]["content"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["type"], "tool_result");
  EXPECT_EQ(results[0]["tool_use_id"], "toolu_1");
  EXPECT_TRUE(results[0].contains("is_error"));
  EXPECT_EQ(results[0]["skipped"], false);
  // The request carries the same results without the "skipped" mark.
  Json sent = h.history[2];
  // This works on a copy, so the stored history keeps its marks. The mark is for the program's own
  // use and must not reach the model API.
  for (Json& b : sent["content"]) b.erase("skipped");
  EXPECT_EQ(h.body(1)["messages"][2], sent);
  int users = 0;
  for (const auto& k : h.kinds()) users += k == "user";
  EXPECT_EQ(users, 2);
  EXPECT_EQ(h.kinds().back(), "task_state");
}

TEST(Turn, StopBeforeTheFirstRoundSendsNothingAndIsNoFailure) {
  Harness h;
  // The flag is set before the turn starts, so the loop has to look at it before sending its first
  // request.
  h.stop->store(true);
  const TurnOutcome out = h.run("");
  EXPECT_EQ(h.ep.request_count(), 0u);
  EXPECT_EQ(out.num_turns, 0u);
  // The turn says what it did not do (a sub-agent's parent reads that); its result is no failure.
  EXPECT_EQ(out.end_text, "这一轮没有产生任何回复（模型一次都没被调用）。再问一次试试。");
  EXPECT_TRUE(out.stopped);
  // The outcome carries an end text even though the turn was stopped. Building the result must let
  // the stop win: no error, and an empty result string.
  const ResultEvent result = build_result_event(out);
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.result, "");
  EXPECT_EQ(out.cost, 0.0);
  ASSERT_EQ(h.history.size(), 1u);
  // The opening message enters the history before the stop is noticed, and its empty text is kept
  // as a block.
  EXPECT_EQ(h.history[0]["content"], Json::parse(R"([{"type":"text","text":""}])"));
  EXPECT_EQ(h.kinds(), (std::vector<std::string>{"prompt", "task_state"}));
}

TEST(Turn, QueuedMessagesJoinTheRunningTurn) {
  Harness h;
  InputPair channel = make_input_channel();
  // The harness keeps a plain pointer, so channel has to stay alive until run() returns.
  h.queue = &channel.receiver;
  // Both messages are waiting before the turn starts, so they are taken in before the first
  // request and one scripted answer is enough.
  channel.sender->send(InputMessage{"  顺便也看看这个  ", {}});
  // The text is blank once trimmed, with the ideographic space U+3000 counting as white space. It
  // adds no text block, but its picture still goes along.
  channel.sender->send(InputMessage{" \u3000 ", {InputImage{"image/png", "AAAA"}}});
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"好"})));
  h.run("先看这个");
  const Json first = h.body(0)["messages"];
  ASSERT_EQ(first.size(), 1u);  // appended to the opening user message
  const Json& blocks = first[0]["content"];
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1], Json({{"type", "text"}, {"text", "顺便也看看这个"}}));
  EXPECT_EQ(blocks[2]["type"], "image");
  std::vector<std::string> prompts;
  for (const auto& e : h.sink.events())
    if (e.kind == "prompt") prompts.push_back(e.raw["text"]);
  // The message that had a picture and no text produces no prompt event, so three messages give
  // two prompts.
  EXPECT_EQ(prompts, (std::vector<std::string>{"先看这个", "顺便也看看这个"}));
}

TEST(Turn, SmallContextWindowCompactsBeforeTheRequest) {
  Harness h(2000);  // compaction from 1400 estimated tokens, the kept tail aims at 500
  // The two 3000-character messages push the estimate over the threshold and are too big for the
  // kept tail. The two short ones stay.
  h.history = {user_text(std::string(3000, 'a')), assistant_text(std::string(3000, 'b')),
               user_text("第二个问题"), assistant_text("第二个回答")};
  // The summary request goes out first, so its answer must be queued first. It is plain JSON
  // because that request does not stream.
  h.ep.enqueue(fakes::ScriptedResponse::text(
      200, R"({"content":[{"type":"text","text":"备忘：用户问过两个问题"}]})", "application/json"));
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"好"})));
  const TurnOutcome out = h.run("第三个问题");
  EXPECT_EQ(out.compactions, 1u);
  ASSERT_EQ(h.ep.request_count(), 2u);
  const Json summary_req = h.body(0);
  EXPECT_EQ(summary_req["max_tokens"], 4096);
  EXPECT_FALSE(summary_req.contains("stream"));
  EXPECT_FALSE(summary_req.contains("tools"));
  const Json sent = h.body(1)["messages"];
  ASSERT_EQ(sent.size(), 3u);  // the kept tail from "第二个问题", the memo in front
  EXPECT_NE(sent[0]["content"][0]["text"].get<std::string>().find("备忘：用户问过两个问题"), std::string::npos);
  // The tail starts with a user message, so the memo is put in front as an extra block. A separate
  // message would place two user messages in a row.
  EXPECT_EQ(sent[0]["content"][1]["text"], "第二个问题");
  const auto k = h.kinds();
  // If no compact event was sent, find returns end(), which is not less than anything in the
  // range, and the check fails.
  EXPECT_EQ(std::find(k.begin(), k.end(), "compact") < std::find(k.begin(), k.end(), "assistant"), true);
}

TEST(Turn, OldToolResultsAreClearedBeyondTheLastFive) {
  // Makes n pairs of an assistant message and a user message with one result, so results sit at
  // the odd indexes and result i is at 2 * i + 1.
  auto with_results = [](int n) {
    std::vector<Message> history;
    for (int i = 0; i < n; ++i) {
      history.push_back(Json{{"role", "assistant"}, {"content", Json::array()}});
      history.push_back(Json{{"role", "user"},
                             {"content", Json::parse(R"([{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"old"}]}])")}});
    }
    return history;
  };
  auto h5 = with_results(5);
  EXPECT_EQ(clear_old_tool_results(h5), 0u);
  auto h6 = with_results(6);
  EXPECT_EQ(clear_old_tool_results(h6), 1u);
  // Of six results only the oldest, at index 1, is past the last five. The next one, at index 3,
  // must be untouched.
  EXPECT_EQ(h6[1]["content"][0]["content"][0]["text"], "（已清理：这条工具结果不再需要，调用记录仍保留）");
  EXPECT_EQ(h6[3]["content"][0]["content"][0]["text"], "old");
  // The return value is therefore the number of results beyond the last five, not the number
  // changed by this call.
  EXPECT_EQ(clear_old_tool_results(h6), 1u);  // cleared blocks count again
}

TEST(Turn, SubAgentsAreOfferedTheirToolSetsAndNoMcpTools) {
  const std::vector<Json> mcp = {Json{{"name", "mcp__x__y"}, {"description", "d"}, {"input_schema", Json::object()}}};
  auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["name"]);
    return out;
  };
  const Json main_list = turn_tool_list(ToolMode::main, mcp);
  // Sixteen built-in tools with the MCP tool after them. The sub-agent modes below get the same
  // MCP list and leave it out.
  ASSERT_EQ(main_list.size(), 17u);
  EXPECT_EQ(main_list[0]["name"], "read");
  EXPECT_EQ(main_list[16]["name"], "mcp__x__y");
  EXPECT_EQ(names(turn_tool_list(ToolMode::readonly_subagent, mcp)),
            (std::vector<std::string>{"read", "glob", "grep", "skill"}));
  EXPECT_EQ(names(turn_tool_list(ToolMode::write_subagent, mcp)),
            (std::vector<std::string>{"read", "write", "edit", "glob", "grep", "skill"}));
}

TEST(Turn, AnInterruptedAnswerKeepsItsToolCallsOutOfTheHistory) {
  // This test calls the answer handler directly, with no endpoint. State, history and sink are
  // shared by both calls, so the second adds to what the first left behind.
  RecordingSink sink;
  TurnState st;
  std::vector<Message> history;
  providers::ModelAnswer a;
  a.content = Json::parse(R"([{"type":"text","text":"先读"},{"type":"tool_use","id":"t1","name":"read","input":{}}])");
  a.stop_reason = "tool_use";
  a.interruption_note = "连接中断，回答可能不完整（x）";
  // The interruption note outranks the stop reason: although the answer asks for a tool, the
  // verdict is to end.
  EXPECT_EQ(handle_model_answer(st, history, sink, a), Verdict::end);
  EXPECT_EQ(st.end_text, "连接中断，回答可能不完整（x）");
  EXPECT_EQ(history.at(0)["content"], Json::parse(R"([{"type":"text","text":"先读"}])"));
  EXPECT_EQ(sink.events().at(0).raw["message"]["content"], a.content);

  // The same answer without the note goes to the tool round, and its call now stays in the history
  // because results will follow it.
  a.interruption_note.reset();
  EXPECT_EQ(handle_model_answer(st, history, sink, a), Verdict::tool_round);
  EXPECT_EQ(history.at(1)["content"], a.content);
  // Texts of successive answers are joined with a newline, and the interrupted one counts as well.
  EXPECT_EQ(st.turn_text, "先读\n先读");
}

TEST(Turn, PicturesAreSavedOnlyForSafeKeysAndDecodableData) {
  // The key is refused as a whole, for its dot here and for its length of 65 below, even though
  // the picture data is valid.
  EXPECT_TRUE(save_user_images("a.b", {InputImage{"image/png", "AAAA"}}).empty());
  EXPECT_TRUE(save_user_images(std::string(65, 'a'), {InputImage{"image/png", "AAAA"}}).empty());
  // "%%%" is not base64, so that picture is skipped without losing the other. "AAAA" is four
  // base64 characters, which decode to 3 bytes.
  const Json saved = save_user_images("a7", {InputImage{"image/png", "%%%"}, InputImage{"image/JPEG", "AAAA"}});
  ASSERT_EQ(saved.size(), 1u);
  const std::string file = saved[0]["file"];
  EXPECT_TRUE(file.ends_with("-1.png")) << file;
  // The type is reported exactly as passed in, capitals included, even though the file name ends
  // in .png.
  EXPECT_EQ(saved[0]["mime"], "image/JPEG");
  EXPECT_EQ(saved[0]["bytes"], 3);
}

}  // namespace
}  // namespace velmo
