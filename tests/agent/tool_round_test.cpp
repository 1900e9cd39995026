// Tool calls inside whole turns against the loopback model endpoint: results going back to the
// model, approvals answered from another thread, policy refusals, the repeat guard, the tool
// journal, sub-agent dispatch and background results; and the pieces of a call on their own.
#include "agent/tool_round.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <set>
#include <thread>
#include <tuple>

#include "agent/subagent.h"
#include "agent/turn.h"
#include "checkpoint/index.h"
#include "core/data_root.h"
#include "agent_test_support.h"
#include "approval_sink.h"
#include "core/base64.h"
#include "core/tool_journal.h"
#include "http/session_client.h"
#include "message_literals.h"
#include "providers/endpoints.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using fakes::AnthropicStream;
using fakes::ModelEndpoint;
using test::ApprovalSink;

// The id is what ties a call to its result block and to its journal entry, so the tests choose it
// by hand.
struct Call {
  std::string id, name;
  Json input;
};

// A streamed answer that asks for the given tool calls.
std::string tools_answer(const std::vector<Call>& calls, uint64_t in = 10, uint64_t out = 5) {
  AnthropicStream s;
  s.message_start(in);
  // The block index is the call's position, so the results are expected in the same order. The
  // whole input goes out as one piece of JSON.
  for (size_t i = 0; i < calls.size(); ++i) s.tool_use_block(i, calls[i].id, calls[i].name, {calls[i].input.dump()});
  return s.message_delta("tool_use", out).message_stop().body();
}

// Drives run_turn directly, without a session around it. Everything a turn changes is a member
// here, so a test can set it up first, read it afterwards, or call run() again to continue the
// same conversation.
struct TurnHarness {
  ModelEndpoint ep;
  std::shared_ptr<http::Client> client = http::session_http_client();
  SessionConfig config;
  // Filled by the turn itself and kept between calls of run(). It holds the results with their
  // "skipped" mark, which requests do not carry.
  std::vector<Message> history;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  ApprovalSink sink;
  std::string system = "系统提示";
  ToolMode mode = ToolMode::main;
  // When null, sub-agents run in the foreground and their answers go into the same round's
  // results. A test that sets it must keep the object alive until the turn is over.
  BackgroundAgents* background = nullptr;
  std::shared_ptr<SessionToolState> tool_state = std::make_shared<SessionToolState>();

  // The key goes to the sink, and the journal and the checkpoints are looked up under it. The
  // endpoint is declared before the other members, so its address is ready when the configuration
  // is filled in.
  explicit TurnHarness(uint8_t permission = kPermissionStandard, std::string key = "") : sink(unique_key(key)) {
    config.provider.endpoint_url = providers::messages_url(ep.base_url());
    config.provider.api_key = "sk-test";
    config.provider.model = "test-model";
    config.provider.context_window = 128000;
    config.work_dir = test::fresh_dir("work");
    config.permission = permission;
  }
  static std::string unique_key(const std::string& key) {
    // Without a key of its own each harness gets round0, round1 and so on, so that one test does
    // not meet journal entries another test wrote in this process. The counter is atomic and can
    // be used from several threads.
    static std::atomic<int> n{0};
    return key.empty() ? fmt::format("round{}", n.fetch_add(1)) : key;
  }

  TurnOutcome run(const std::string& text) {
    InputMessage m{text, {}};
    // The turn works on the harness's own history, which is how the tests see what it added or
    // took back. The tool and journal keys stay empty; the journal is then found under the sink's
    // session key.
    TurnInputs in{.system_prompt = system,
                  .sink = sink,
                  .background = background,
                  .queue = nullptr,
                  .client = *client,
                  .config = config,
                  .history = history,
                  .message = m,
                  .stop = stop,
                  .rounds_per_segment = kSessionRoundsPerSegment,
                  .segment_count = kSessionSegments,
                  .mode = mode,
                  .tool_state = tool_state,
                  .stream_limits = test::TestHost::fast_limits().stream,
                  .tool_key = {},
                  .journal_key = {},
                  .client_share = client,
                  .approval_wait = kApprovalTimeout};
    return run_turn(in);
  }
  Json body(size_t i) const { return ep.requests().at(i).json(); }
  // The tool_result blocks of the last message of request i, as the history keeps them; the
  // request carried each of them without the "skipped" mark.
  Json results_of(size_t i) const {
    Json out = Json::array();
    // Kept in a local variable because the loop refers into it. Looping straight over
    // body(i)["messages"] would leave the reference pointing into a destroyed temporary.
    const Json request = body(i);
    for (const Json& b : request["messages"].back()["content"]) {
      // Text blocks can stand beside the results, such as a report of background sub-agents.
      if (b["type"] != "tool_result") continue;
      // The id leads back to the history's copy. Apart from the "skipped" key both must be equal;
      // erasing does nothing when the key is absent, as after a policy refusal. This fits the
      // Anthropic form, where results are blocks of the last message.
      const Json kept = kept_result(b["tool_use_id"]);
      Json sent = kept;
      sent.erase("skipped");
      EXPECT_EQ(b, sent) << "request " << i;
      out.push_back(kept);
    }
    return out;
  }
  // The latest tool_result for the id in the history.
  Json kept_result(const Json& id) const {
    // Searched from the newest message backwards, so an id that was used more than once gives its
    // latest result. Messages with plain string content are passed over.
    for (auto m = history.rbegin(); m != history.rend(); ++m)
      if (m->contains("content") && (*m)["content"].is_array())
        for (const Json& b : (*m)["content"])
          if (b["type"] == "tool_result" && b["tool_use_id"] == id) return b;
    // The failure is recorded and an empty object returned, so the comparison in results_of fails
    // too instead of reading a block that is not there.
    ADD_FAILURE() << "no tool_result for " << id << " in the history";
    return Json::object();
  }
  std::vector<Json> events_of(const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& e : sink.events())
      if (e.kind == kind) out.push_back(e.raw);
    return out;
  }
};

using test::result_text;

TEST(ToolRound, AToolResultReachesTheModelInTheNextRequest) {
  TurnHarness h;
  test::write_file(h.config.work_dir / "a.txt", "第一行内容\n");
  h.ep.enqueue(ModelEndpoint::sse(tools_answer({{"toolu_1", "read", {{"path", "a.txt"}}}})));
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"读完了"})));
  const TurnOutcome out = h.run("读一下 a.txt");
  // The text after << is evaluated when the check fails, and then end_text does have a value, so
  // reading it is in order.
  EXPECT_FALSE(out.end_text) << *out.end_text;
  EXPECT_EQ(out.tool_calls, 1u);
  ASSERT_EQ(h.ep.request_count(), 2u);
  const Json results = h.results_of(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["tool_use_id"], "toolu_1");
  EXPECT_EQ(results[0]["is_error"], false);
  EXPECT_EQ(results[0]["skipped"], false);
  EXPECT_NE(result_text(results[0]).find("第一行内容"), std::string::npos);
  // The same message went out as the "user" event.
  const auto users = h.events_of("user");
  ASSERT_EQ(users.size(), 1u);
  // The event carries the blocks as the history keeps them, with "skipped", and not in the shorter
  // form sent to the model.
  EXPECT_EQ(users[0]["message"]["content"], results);
  // "read" is not journaled.
  const ToolJournal journal = load_tool_journal(tool_journal_path(h.sink.session_key()));
  EXPECT_TRUE(journal.done.empty() && journal.started.empty());
}

TEST(ToolRound, UnderCautiousAWriteWaitsForTheUsersYes) {
  TurnHarness h(kPermissionCautious);
  // The sink leaves the question open, so the test can look at the state while the turn is
  // waiting.
  h.sink.set_answer(ApprovalSink::Answer::hold);
  h.ep.enqueue(ModelEndpoint::sse(tools_answer({{"toolu_w", "write", {{"path", "out.txt"}, {"content", "你好"}}}})));
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"写好了"})));
  TurnOutcome out;
  // The turn blocks until the answer comes, so it needs a thread of its own; this thread plays the
  // user.
  std::thread turn([&] { out = h.run("写个文件"); });
  ApprovalReceiver rx = h.sink.wait_for_receiver();
  ASSERT_NE(rx, nullptr);
  EXPECT_FALSE(fs::exists(h.config.work_dir / "out.txt"));  // still waiting
  EXPECT_EQ(h.ep.request_count(), 1u);
  rx->send(true);
  // Joined before `out`, the history and the requests are read, since the turn's thread writes
  // them without a lock.
  turn.join();

  EXPECT_EQ(test::read_file_or_empty(h.config.work_dir / "out.txt"), "你好");
  const ApprovalRequest req = h.sink.requests().at(0);
  EXPECT_EQ(req.tool, "write");
  EXPECT_EQ(req.reason, "会修改工作区里的文件");
  EXPECT_EQ(req.level, "L1");
  EXPECT_EQ(req.level_label, "改项目");
  EXPECT_EQ(req.tool_use_id, "toolu_w");
  const Json results = h.results_of(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["is_error"], false);
  EXPECT_EQ(out.tool_calls, 1u);
  // The write was journaled: started, then done with the result's first characters.
  const ToolJournal journal = load_tool_journal(tool_journal_path(h.sink.session_key()));
  // The verdict depends on the id together with the tool and its input, so the call is described
  // again with exactly the input that was sent.
  const JournalVerdict v =
      journal_verdict(journal, "toolu_w", journal_call("write", {{"path", "out.txt"}, {"content", "你好"}}));
  EXPECT_EQ(v.state, JournalState::Done);
  EXPECT_EQ(v.note, tool_journal_note(result_text(results[0])));
}

TEST(ToolRound, APolicyRefusalHoldsUnderFullToo) {
  TurnHarness h(kPermissionFull);
  h.ep.enqueue(ModelEndpoint::sse(tools_answer({{"toolu_x", "bash", {{"command", "rm -rf ~ /tmp/x"}}}})));
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"好的"})));
  const TurnOutcome out = h.run("清理一下");
  // The refusal comes before any question: even with full permission, which needs no approval, the
  // user is not asked and the call is reported as level L3.
  EXPECT_TRUE(h.sink.requests().empty());
  const auto levels = h.events_of("tool_level");
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0]["level"], "L3");
  EXPECT_EQ(levels[0]["label"], "封死");
  const Json results = h.results_of(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(result_text(results[0]).starts_with("这条操作被安全策略**直接拒绝**了（")) << result_text(results[0]);
  EXPECT_EQ(results[0]["is_error"], true);
  // A policy refusal is told apart from other calls that did not run by the missing key: those
  // carry "skipped" set to true.
  EXPECT_FALSE(results[0].contains("skipped"));
  EXPECT_EQ(out.tool_calls, 0u);
  // Refused before it could start: nothing in the journal.
  const ToolJournal journal = load_tool_journal(tool_journal_path(h.sink.session_key()));
  EXPECT_TRUE(journal.done.empty() && journal.started.empty());
}

TEST(ToolRound, TheThirdIdenticalCallInARowEndsTheTurn) {
  const Json input = {{"path", "missing.txt"}};
  // The signature is tool name, a bar and the input as JSON. It is passed as an argument because
  // its braces would be read as a replacement field inside the format string.
  const std::string repeat_text = fmt::format(
      "连续 3 次用同一组参数调用同一个工具（`{}`），判断它是在原地打转，已停下。前面的改动都还在工作目录里，没丢。把任务拆小一点，或者换一种说法告诉它该怎么做。",
      R"(read|{"path":"missing.txt"})");
  {  // Across rounds.
    TurnHarness h;
    for (int i = 1; i <= 3; ++i)
      h.ep.enqueue(ModelEndpoint::sse(tools_answer({{fmt::format("toolu_{}", i), "read", input}})));
    // Stays in the queue when the guard works; a fourth request would show in the count below.
    h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"不该到这"})));
    const TurnOutcome out = h.run("读");
    ASSERT_TRUE(out.end_text);
    EXPECT_EQ(*out.end_text, repeat_text);
    EXPECT_EQ(h.ep.request_count(), 3u);
    EXPECT_EQ(out.tool_calls, 3u);  // all three ran
    // Neither the third answer nor its results stay in the history.
    ASSERT_EQ(h.history.size(), 5u);
    // The five messages are the user's text, the answer with toolu_1 and its result, and the
    // answer with toolu_2 and its result. The round that set off the guard is taken back whole, so
    // no call is left without a result.
    EXPECT_EQ(h.history.back()["role"], "user");
    EXPECT_EQ(h.history.back()["content"][0]["tool_use_id"], "toolu_2");
  }
  {  // In one answer; the calls were all answered, but the round ends the turn.
    TurnHarness h;
    h.ep.enqueue(ModelEndpoint::sse(
        tools_answer({{"t1", "read", input}, {"t2", "read", input}, {"t3", "read", input}})));
    const TurnOutcome out = h.run("读");
    ASSERT_TRUE(out.end_text);
    EXPECT_EQ(*out.end_text, repeat_text);
    // All three calls came in the first answer, so taking that round back leaves just the user's
    // message.
    EXPECT_EQ(h.history.size(), 1u);
  }
  {  // Another call in between breaks the run.
    TurnHarness h;
    // The sequence is read, glob, read, read. The glob resets the count, so the longest run is two
    // and the turn goes on, although the same read was made three times in all.
    h.ep.enqueue(ModelEndpoint::sse(tools_answer(
        {{"t1", "read", input}, {"t2", "glob", {{"pattern", "*"}}}, {"t3", "read", input}, {"t4", "read", input}})));
    h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"好"})));
    const TurnOutcome out = h.run("读");
    EXPECT_FALSE(out.end_text) << *out.end_text;
    EXPECT_EQ(out.tool_calls, 4u);
  }
  {  // Inputs lost on the way: the other text, naming the bare call.
    TurnHarness h;
    // Three empty inputs in a row also set off the guard, but the message has to blame lost
    // arguments instead of a model going in circles.
    h.ep.enqueue(ModelEndpoint::sse(tools_answer(
        {{"t1", "write", Json::object()}, {"t2", "write", Json::object()}, {"t3", "write", Json::object()}})));
    const TurnOutcome out = h.run("写");
    ASSERT_TRUE(out.end_text);
    EXPECT_EQ(*out.end_text,
              "连续 3 次只发出了工具名、参数一个都没到（`write|{}`）。不是它在打转，是这几轮的工具参数在传输里丢了，重试也是同一个结果，先停下。前面的改动都还在工作目录里，没丢。重发一次通常就好；要是每次写大文件才这样，把内容拆成几段写。");
  }
}

TEST(ToolRound, AStopNoticePausesTheTurnAndLeavesNoCallWithoutItsResult) {
  TurnHarness h;
  {
    // The scope fields are written under their mutex, as the state is shared with the tools that
    // read them.
    std::lock_guard lk(h.tool_state->scope_mu);
    h.tool_state->scope_declared = true;
    h.tool_state->declared_scope = {h.config.work_dir / "src"};
  }
  // The write outside the declared scope asks the user; the read after it still runs.
  test::write_file(h.config.work_dir / "a.txt", "a\n");
  // The question comes from the first call. The second is there to show that the rest of the round
  // is still carried out before the turn pauses.
  h.ep.enqueue(ModelEndpoint::sse(tools_answer({{"toolu_q", "write", {{"path", "other.txt"}, {"content", "x"}}},
                                                {"toolu_r", "read", {{"path", "a.txt"}}}})));
  const TurnOutcome out = h.run("改一下");
  EXPECT_FALSE(out.end_text) << *out.end_text;
  EXPECT_EQ(h.ep.request_count(), 1u);
  // The write that asked counts as a call along with the read, although it changed no file.
  EXPECT_EQ(out.tool_calls, 2u);
  EXPECT_FALSE(fs::exists(h.config.work_dir / "other.txt"));
  const std::string question = fmt::format("这一步要改 `{}`，但它不在你这次声明的工作范围里。要我做吗？",
                                           (h.config.work_dir / "other.txt").string());
  const auto notices = h.events_of("notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (Json{{"text", question}, {"resumable", true}}));
  size_t waiting = 0;
  // The comparison adds 0 or 1, so states waiting on another text are not counted, and the same
  // question reported twice would give 2.
  for (const Json& t : h.events_of("task_state"))
    if (t["state"] == "waiting_confirm") waiting += t["detail"] == question;
  EXPECT_EQ(waiting, 1u);
  // The answer that asked for the calls and their results are gone: the history ends at the
  // user's message.
  ASSERT_EQ(h.history.size(), 1u);
  EXPECT_EQ(h.history.back(), (Json{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "改一下"}}}}}));

  // So the next turn's request is one the endpoint accepts.
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"好"})));
  const TurnOutcome next = h.run("做吧");
  EXPECT_FALSE(next.end_text) << *next.end_text;
  EXPECT_EQ(h.ep.refused_count(), 0u);
  // The two messages are "改一下" and "做吧". Had the first answer stayed without its results, the
  // strict endpoint would have refused this request.
  EXPECT_EQ(h.body(1)["messages"].size(), 2u);
}

TEST(ToolRound, OnlyTheSameCallIsAnsweredFromTheJournal) {
  TurnHarness h(kPermissionFull);
  const fs::path journal = tool_journal_path(h.sink.session_key());
  const Json write_a = {{"path", "a.txt"}, {"content", "再写"}};
  const Json make = {{"command", "make"}};
  const Json write_b = {{"path", "b.txt"}, {"content", "新"}};
  // Prepares one journal line for each kind of match: the same call done, the same call broken
  // off, a known id with other input, a known id with another tool, and a line without a digest.
  for (const auto& [id, call, state] : {std::tuple{"toolu_done", journal_call("write", write_a), "done"},
                                        {"toolu_half", journal_call("bash", make), "started"},
                                        {"toolu_b", journal_call("write", write_a), "done"},
                                        {"toolu_c", journal_call("bash", make), "done"},
                                        // a line without an input digest matches no call
                                        {"toolu_old", JournalCall{"write", ""}, "done"}})
    ASSERT_TRUE(append_tool_journal(journal, id, call, state, state == std::string("done") ? "已写入 a.txt" : ""));
  // The model sends the five ids again in one answer. The first two calls equal their journal
  // entries in tool and input; the other three share the id alone and have to be treated as new.
  h.ep.enqueue(ModelEndpoint::sse(tools_answer({{"toolu_done", "write", write_a},
                                                {"toolu_half", "bash", make},
                                                {"toolu_b", "write", write_b},
                                                {"toolu_c", "write", {{"path", "c.txt"}, {"content", "另一个"}}},
                                                {"toolu_old", "write", {{"path", "d.txt"}, {"content", "旧"}}}})));
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"好"})));
  const TurnOutcome out = h.run("继续");
  const Json results = h.results_of(1);
  ASSERT_EQ(results.size(), 5u);

  // The replayed calls: not run, answered from the journal.
  EXPECT_FALSE(fs::exists(h.config.work_dir / "a.txt"));
  EXPECT_EQ(result_text(results[0]),
            "这条工具调用（write，id=toolu_done）**已经执行过**，账本记录：已写入 a.txt。不要重跑 —— 需要它的输出就去看上一轮的工具结果；要改结果就换一个新的调用。");
  EXPECT_EQ(results[0]["is_error"], false);
  // Marked as skipped and not as an error: the work was done earlier, and the note from the
  // journal takes the place of the output.
  EXPECT_EQ(results[0]["skipped"], true);
  EXPECT_EQ(result_text(results[1]),
            "这条工具调用（bash，id=toolu_half）上一次**执行到一半就断了，结果未知**：可能已经生效，也可能没有。先检查现场再决定 ——效果已经在就别再跑；确实没生效，再用一个新的调用重做。");
  // An error this time, since the effect of the broken call is unknown. It is still not run again:
  // repeating a command that did take effect could do its work twice.
  EXPECT_EQ(results[1]["is_error"], true);
  EXPECT_EQ(results[1]["skipped"], true);

  // A known id with another input or another tool is a new call and runs.
  EXPECT_EQ(test::read_file_or_empty(h.config.work_dir / "b.txt"), "新");
  EXPECT_EQ(test::read_file_or_empty(h.config.work_dir / "c.txt"), "另一个");
  EXPECT_EQ(test::read_file_or_empty(h.config.work_dir / "d.txt"), "旧");
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(results[i]["skipped"], false) << i;
  // Counts toolu_b, toolu_c and toolu_old; the two answered from the journal do not count as
  // calls.
  EXPECT_EQ(out.tool_calls, 3u);

  // The journal now knows both calls made under the id.
  const ToolJournal after = load_tool_journal(journal);
  EXPECT_EQ(journal_verdict(after, "toolu_b", journal_call("write", write_b)).state, JournalState::Done);
  // Running write_b under toolu_b added an entry and left the older one for write_a valid, so a
  // replay of either input is recognised.
  EXPECT_EQ(journal_verdict(after, "toolu_b", journal_call("write", write_a)).state, JournalState::Done);
}

TEST(ToolRound, FiveAgentCallsDispatchThreeAndAnswerTheRestWithTheLimit) {
  TurnHarness h;  // no background record: the sub-agents run in the foreground
  std::vector<Call> calls;
  for (int i = 1; i <= 5; ++i)
    calls.push_back({fmt::format("toolu_a{}", i), "agent", {{"description", "查"}, {"prompt", fmt::format("查第 {} 处", i)}}});
  h.ep.enqueue(ModelEndpoint::sse(tools_answer(calls, 10, 5)));
  // The answers are equal because the sub-agents' requests arrive in no fixed order. Just three
  // are queued; a fourth sub-agent would take the summary meant for the main turn.
  for (int i = 0; i < 3; ++i) h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"子助手的结论"}, 100, 20)));
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"汇总"}, 12, 7)));
  const TurnOutcome out = h.run("分头查");
  EXPECT_FALSE(out.end_text) << *out.end_text;
  // One request asks for the agents, three come from the sub-agents and one brings the results
  // back, so the results are in request 4.
  ASSERT_EQ(h.ep.request_count(), 5u);
  // The three sub-agents were offered the read-only tools.
  for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(h.body(i)["tools"].size(), 4u);
  const Json results = h.results_of(4);
  ASSERT_EQ(results.size(), 5u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result_text(results[i]), "子助手的结论");
    EXPECT_EQ(results[i]["is_error"], false);
  }
  // The two calls beyond the limit still need a result block each, in their own places, or the
  // next request would hold calls without results.
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(results[i]["tool_use_id"], fmt::format("toolu_a{}", i + 1));
    EXPECT_EQ(result_text(results[i]),
              "这次最多同时派 3 个子助手，多出来的没派。先把已派出去的那几个结论看完，确实还需要的话下一轮再派。");
    EXPECT_EQ(results[i]["is_error"], true);
    EXPECT_EQ(results[i]["skipped"], true);
  }
  // The sub-agents' tokens count in the turn.
  EXPECT_EQ(out.input_tokens, 10u + 3 * 100u + 12u);
  // Output adds up to 5 + 60 + 7 = 72, and input in the same way to 10 + 300 + 12 = 322.
  EXPECT_EQ(out.output_tokens, 5u + 3 * 20u + 7u);
}

TEST(ToolRound, AReadOnlySubAgentThatCallsWriteGetsItsToolSet) {
  TurnHarness h;
  // The turn itself runs in the sub-agent's mode here. The model can name a tool it was not
  // offered, so the check has to be made when the call arrives and not just when the tool list is
  // sent.
  h.mode = ToolMode::readonly_subagent;
  h.ep.enqueue(ModelEndpoint::sse(tools_answer({{"toolu_w", "write", {{"path", "a.txt"}, {"content", "x"}}}})));
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"改不了"})));
  const TurnOutcome out = h.run("改一下");
  EXPECT_FALSE(fs::exists(h.config.work_dir / "a.txt"));
  const Json results = h.results_of(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(result_text(results[0]), "子助手只能用这些工具：read / glob / grep / skill。`write` 不能用。");
  // The refusal lists the tools that are allowed and goes back as an ordinary result, so the model
  // can go on; the second request is its answer to it.
  EXPECT_EQ(results[0]["is_error"], true);
  EXPECT_EQ(results[0]["skipped"], true);
}

TEST(ToolRound, BackgroundSubAgentsAreAnsweredAtOnceAndReportedInALaterRound) {
  TurnHarness h;
  BackgroundAgents background;
  // The record uses the turn's own flag, so one stop reaches the turn and the sub-agents it handed
  // over.
  background.stop = h.stop;
  h.background = &background;
  // Without a prompt a sub-agent ends at once, with its error and no model call.
  h.ep.enqueue(ModelEndpoint::sse(
      tools_answer({{"toolu_b1", "agent", {{"description", "a"}}}, {"toolu_b2", "agent", {{"prompt", " "}}}})));
  // A harmless extra round, which gives the turn one more start of a round at which finished
  // sub-agents can be collected.
  h.ep.enqueue(ModelEndpoint::sse(tools_answer({{"toolu_r", "glob", {{"pattern", "*"}}}})));
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"好"})));
  const TurnOutcome out = h.run("后台查");
  EXPECT_FALSE(out.end_text) << *out.end_text;
  ASSERT_EQ(h.ep.request_count(), 3u);
  const Json first = h.results_of(1);
  ASSERT_EQ(first.size(), 2u);
  // The dispatch is answered as a success although both runs will fail: this result says that the
  // call was handed over, and the outcome follows in a report.
  for (const Json& r : first) {
    EXPECT_EQ(result_text(r), "已经派出去在后台跑了，不占你这一轮的时间。跑完我会把结论直接给你 —— 你可以先接着做别的。");
    EXPECT_EQ(r["is_error"], false);
    EXPECT_EQ(r["skipped"], false);
  }
  // Collected at the start of the following rounds, as a text block after the tool results; what
  // finished only after the last round waits for a later collection.
  std::vector<std::string> reports;
  // Request 0 went out before anything was dispatched, so reports can be in requests 1 and 2. How
  // many have arrived by then depends on timing.
  for (size_t i : {1u, 2u}) {
    const Json request = h.body(i);
    for (const Json& b : request["messages"].back()["content"])
      if (b["type"] == "text") reports.push_back(b["text"].get<std::string>());
  }
  auto seen = [&](const char* id) {
    for (const auto& r : reports)
      if (r.find(fmt::format("（id: {}）", id)) != std::string::npos) return true;
    return false;
  };
  // Waits up to 500 times 10 ms, about five seconds, and ends as soon as both ids have been
  // reported by the turn or by this loop.
  for (int i = 0; i < 500 && !(seen("toolu_b1") && seen("toolu_b2")); ++i) {
    std::string later = collect_background_results(background);
    if (!later.empty()) reports.push_back(std::move(later));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string all;
  for (const auto& r : reports) {
    // Each report has the full heading and starts counting at 1 again, so the check holds whether
    // the two runs come in one report or in two.
    EXPECT_TRUE(r.starts_with("【后台子助手跑完了】这些是你之前派出去、当时还在跑的那几个，结果接上：\n\n── 第 1 个（id: toolu_b"))
        << r;
    all += r;
  }
  for (const char* id : {"toolu_b1", "toolu_b2"}) {
    const std::string section = fmt::format("（id: {}）【失败】──\n缺少参数 prompt。", id);
    const size_t at = all.find(section);
    EXPECT_NE(at, std::string::npos) << all;
    // The second search starts one place after the first hit and must find nothing. If the section
    // was missing altogether, npos + 1 wraps to 0 and this check passes, leaving the failure to
    // the one before it.
    EXPECT_EQ(all.find(section, at + 1), std::string::npos) << "reported twice: " << id;
  }
  // Collecting hands a result over once, so nothing may be left now that both were seen.
  EXPECT_EQ(collect_background_results(background), "");
}

// Two sessions in one folder edit one file at the same moment: every edit's checkpoint holds the
// file exactly as that edit found it, so the copies hold the file after 0, 1, ..., 2n-1 edits, each
// once, and none of the edits is lost.
TEST(ToolRound, TwoSessionsEditingOneFileCheckpointExactlyWhatEachEditReplaced) {
  constexpr int kEditsEach = 10;
  TurnHarness a(kPermissionFull), b(kPermissionFull);
  // One folder but two session keys, so the checkpoints of the two stay apart while the edits meet
  // in the same file.
  b.config.work_dir = a.config.work_dir;
  std::string text;
  for (int i = 0; i < 2 * kEditsEach; ++i) text += fmt::format("line {:02}\n", i);
  test::write_file(a.config.work_dir / "shared.txt", text);
  TurnHarness* sessions[] = {&a, &b};
  for (int s = 0; s < 2; ++s) {
    std::vector<Call> calls;
    for (int j = 0; j < kEditsEach; ++j) {
      const int line = 2 * j + s;
      calls.push_back({fmt::format("toolu_{}_{}", s, j), "edit",
                       {{"path", "shared.txt"},
                        {"old_string", fmt::format("line {:02}\n", line)},
                        {"new_string", fmt::format("LINE {:02}\n", line)}}});
    }
    sessions[s]->ep.enqueue(ModelEndpoint::sse(tools_answer(calls)));
    sessions[s]->ep.enqueue(ModelEndpoint::sse(test::text_answer({"改完了"})));
  }
  // One session runs in this second thread and the other in the test's own. The edits can
  // interleave in any order, and the checks below hold for every order.
  std::thread other([&] { (void)b.run("改 b 的行"); });
  (void)a.run("改 a 的行");
  other.join();

  // The search is for the lower-case word, so finding none means that all 20 lines were replaced.
  EXPECT_EQ(test::read_file_or_empty(a.config.work_dir / "shared.txt").find("line "), std::string::npos);
  std::multiset<size_t> edits_in_copies;
  for (TurnHarness* h : sessions)
    for (const Checkpoint& c : read_checkpoint_index(checkpoints_dir(), h->sink.session_key())) {
      // The copy saved with checkpoint c.n, which must show the file as it was just before that
      // edit.
      const std::string copy = test::read_file_or_empty(checkpoint_files_dir(checkpoints_dir(), h->sink.session_key(), c.n) / "shared.txt");
      size_t n = 0;
      // Each finished edit left one "LINE", so the number of hits is the number of edits the copy
      // already contains, from either session.
      for (size_t at = copy.find("LINE"); at != std::string::npos; at = copy.find("LINE", at + 1)) ++n;
      edits_in_copies.insert(n);
    }
  std::multiset<size_t> want;
  for (size_t i = 0; i < 2 * kEditsEach; ++i) want.insert(i);
  // A multiset keeps repeats. If two edits had read the file in the same state before either
  // wrote, one number would be there twice and another would be missing, which a plain set would
  // show less clearly.
  EXPECT_EQ(edits_in_copies, want);
}

TEST(ToolRound, PiecesOfACall) {
  // The plain-error remark: 147 bytes, only for failures that were neither skipped nor questions.
  ToolOutcome failed = tool_error_output("坏了");
  add_plain_error_remark(failed);
  // Counted in UTF-8 bytes, so a change to the remark's wording changes the number. The tail is
  // compared as well, with the run of 21 spaces that belongs to the text.
  EXPECT_EQ(failed.text.size(), std::string("坏了").size() + 147);
  EXPECT_TRUE(failed.text.ends_with(std::string(21, ' ') + "改参数、换做法，或者停下来问主人。）"));
  ToolOutcome skipped = tool_error_output("拦下");
  skipped.skipped = true;
  ToolOutcome question = tool_error_output("问");
  question.note = "问";
  ToolOutcome own = tool_error_output("自己说明");
  own.no_terminal_remark = true;
  ToolOutcome fine = tool_text_output("好");
  // Four outcomes the remark must leave alone: a skipped call, one that asks the user, one that
  // opted out through no_terminal_remark, and a success.
  for (ToolOutcome* o : {&skipped, &question, &own, &fine}) {
    const std::string before = o->text;
    add_plain_error_remark(*o);
    EXPECT_EQ(o->text, before);
  }

  // The result block; a policy refusal has no "skipped" key, ids pass unchanged.
  ToolOutcome pic = tool_text_output("图");
  pic.images.push_back({"image/png", "AAAA"});
  // A numeric id has to stay a number. Turned into a string it would no longer equal the id of the
  // call it answers.
  const Json block = tool_result_block(Json(7), pic);
  // The dump lists keys in alphabetical order, so comparing the whole string is stable. The
  // picture follows the text inside "content".
  EXPECT_EQ(block.dump(),
            R"({"content":[{"text":"图","type":"text"},{"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"}],"is_error":false,"skipped":false,"tool_use_id":7,"type":"tool_result"})");
  // With false as the third argument the key is left out entirely, as for a policy refusal, and is
  // not written as false.
  EXPECT_FALSE(tool_result_block("x", failed, false).contains("skipped"));

  // The repeat signature cuts at 80 characters, not bytes.
  ToolRoundMemory memory;
  const Json long_input = {{"path", std::string(100, 'a') + "中文"}};
  // Two equal calls are still allowed; the end text comes with the third.
  for (int i = 0; i < 2; ++i) note_call_signature(memory, "read", long_input);
  EXPECT_FALSE(repeat_end_text(memory));
  note_call_signature(memory, "read", long_input);
  ASSERT_TRUE(repeat_end_text(memory));
  // The part `read|{"path":"` takes 14 characters, so 66 of the 100 letters fit into the limit of
  // 80. The rest of the path and the closing quote and brace are cut off.
  EXPECT_NE(repeat_end_text(memory)->find(fmt::format("（`read|{{\"path\":\"{}`）", std::string(66, 'a'))),
            std::string::npos);

  // An MCP tool nobody offers.
  const ToolOutcome mcp = call_mcp_tool("k", "mcp__srv__x", Json::object());
  EXPECT_EQ(mcp.text, "没有这个 MCP 工具：mcp__srv__x\n（这是 MCP 服务的问题，不是你写错了。可以跟用户说一声，或者换个不需要它的做法。）");
  EXPECT_TRUE(mcp.is_error);
  // Not marked as skipped: the call was tried and failed, unlike one that was held back.
  EXPECT_FALSE(mcp.skipped);
}

TEST(ToolRound, McpResultsBecomeText) {
  struct Row {
    const char* result;
    const char* text;
    bool is_error;
  };
  // The rows cover structured content standing in for an empty list, nothing at all, a result that
  // is not an object, and a real error. In the last row "yes" is not the boolean true and so is no
  // error; the numeric text and the bare 7 are dropped, other kinds become a remark each, and a
  // resource without an address shows "?".
  const std::vector<Row> rows = {
      {R"({"content":[],"structuredContent":{"a":1}})", R"({"a":1})", false},
      {R"({"content":[]})", "（它没返回任何内容）", false},
      {R"("text")", "（它没返回任何内容）", false},
      {R"({"isError":true,"content":[{"type":"text","text":"炸了"}]})", "炸了", true},
      {R"({"isError":"yes","content":[{"type":"text","text":"a"},{"type":"text","text":5},{"type":"image"},7,
           {"type":"resource","resource":{"uri":"file:///x"}},{"type":"resource"},{"type":"audio"}]})",
       "a\n（这个工具返回了一张图片，当前版本还显示不了，只把文字部分给你）\n（它给了一个资源链接：file:///x，当前版本读不了内容）\n（它给了一个资源链接：?，当前版本读不了内容）\n（它返回了一段 audio 类型的内容，当前版本显示不了）",
       false},
  };
  for (const auto& row : rows) {
    const auto [text, is_error] = mcp_result_text(Json::parse(row.result));
    EXPECT_EQ(text, row.text) << row.result;
    EXPECT_EQ(is_error, row.is_error) << row.result;
  }
}

// Whole rounds against the strict endpoint in both wire forms: every request of the turn must be
// one the real API accepts, whatever the history holds by then.
enum class Form { anthropic, openai };

// Lets one script serve both wire forms. The usage numbers 10 and 5 match the defaults of
// tools_answer.
std::string tool_calls_in(Form form, const std::vector<Call>& calls) {
  if (form == Form::anthropic) return tools_answer(calls);
  fakes::OpenAiStream s;
  for (size_t i = 0; i < calls.size(); ++i) s.tool_call(i, calls[i].id, calls[i].name, calls[i].input.dump());
  return s.finish("tool_calls").usage(10, 5).done().body();
}

std::string text_in(Form form, const std::string& text) {
  if (form == Form::anthropic) return test::text_answer({text});
  return fakes::OpenAiStream().content(text).finish("stop").usage(12, 7).done().body();
}

// The non-streamed answer to a summary request.
fakes::ScriptedResponse memo_in(Form form, const std::string& memo) {
  // Just the fields that carry the text, in the shape of each form: a list of blocks, or a message
  // inside the first choice. It is plain JSON and not an event stream, as the summary is asked for
  // without streaming.
  const Json body = form == Form::anthropic
                        ? Json{{"content", Json::array({Json{{"type", "text"}, {"text", memo}}})}}
                        : Json{{"choices", Json::array({Json{{"message", Json{{"content", memo}}}}})}};
  return fakes::ScriptedResponse::text(200, body.dump(), "application/json");
}

Json text_message(const char* role, const std::string& text) {
  return Json{{"role", role}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
}

// The tool_result block for `id` as the history keeps it.
Json kept_block(const TurnHarness& h, const char* id) { return h.kept_result(Json(id)); }

TEST(ToolRound, EveryRequestOfARoundPassesTheStrictEndpointInBothForms) {
  // The length is given explicitly; the zero bytes that follow are counted too, 32 bytes in all.
  // No image data is needed for the read tool to return it as a picture.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');
  // `script` prepares files, settings, history and answers before the turn, and `check` looks at
  // the outcome. Both get the form, as the two differ in what a request contains.
  struct Row {
    const char* what;
    // A lower limit and not an exact count: the compaction row may send further summary requests
    // at the end of the turn.
    size_t requests;
    std::function<void(TurnHarness&, Form)> script;
    std::function<void(TurnHarness&, Form)> check;
  };
  const std::vector<Row> rows = {
      {"text only", 1,
       [](TurnHarness& h, Form f) { h.ep.enqueue(ModelEndpoint::sse(text_in(f, "你好"))); },
       [](TurnHarness& h, Form) { EXPECT_EQ(h.history.size(), 2u); }},
      {"a result that succeeded", 2,
       [](TurnHarness& h, Form f) {
         test::write_file(h.config.work_dir / "a.txt", "内容\n");
         h.ep.enqueue(ModelEndpoint::sse(tool_calls_in(f, {{"toolu_ok", "read", {{"path", "a.txt"}}}})));
         h.ep.enqueue(ModelEndpoint::sse(text_in(f, "好")));
       },
       [](TurnHarness& h, Form) {
         const Json r = kept_block(h, "toolu_ok");
         EXPECT_EQ(r["is_error"], false);
         EXPECT_EQ(r["skipped"], false);
       }},
      {"a result that failed", 2,
       [](TurnHarness& h, Form f) {
         h.ep.enqueue(ModelEndpoint::sse(tool_calls_in(f, {{"toolu_bad", "read", {{"path", "nope.txt"}}}})));
         h.ep.enqueue(ModelEndpoint::sse(text_in(f, "没有")));
       },
       [](TurnHarness& h, Form) { EXPECT_EQ(kept_block(h, "toolu_bad")["is_error"], true); }},
      {"a call the user did not allow", 2,
       [](TurnHarness& h, Form f) {
         // The cautious level makes the write ask first, and the sink then says no. Without this
         // setting the answer would have nothing to apply to.
         h.config.permission = kPermissionCautious;
         h.sink.set_answer(ApprovalSink::Answer::no);
         h.ep.enqueue(ModelEndpoint::sse(tool_calls_in(f, {{"toolu_no", "write", {{"path", "b.txt"}, {"content", "x"}}}})));
         h.ep.enqueue(ModelEndpoint::sse(text_in(f, "好吧")));
       },
       [](TurnHarness& h, Form) { EXPECT_EQ(kept_block(h, "toolu_no")["skipped"], true); }},
      {"a call the policy refused", 2,
       [](TurnHarness& h, Form f) {
         h.config.permission = kPermissionFull;
         h.ep.enqueue(ModelEndpoint::sse(tool_calls_in(f, {{"toolu_rm", "bash", {{"command", "rm -rf ~ /tmp/x"}}}})));
         h.ep.enqueue(ModelEndpoint::sse(text_in(f, "不做了")));
       },
       [](TurnHarness& h, Form) {
         const Json r = kept_block(h, "toolu_rm");
         EXPECT_EQ(r["is_error"], true);
         EXPECT_FALSE(r.contains("skipped"));
       }},
      {"a picture attached to a result", 2,
       [&png](TurnHarness& h, Form f) {
         test::write_file(h.config.work_dir / "p.png", png);
         h.ep.enqueue(ModelEndpoint::sse(tool_calls_in(f, {{"toolu_pic", "read", {{"path", "p.png"}}}})));
         h.ep.enqueue(ModelEndpoint::sse(text_in(f, "看到了")));
       },
       [](TurnHarness& h, Form f) {
         const Json r = kept_block(h, "toolu_pic");
         ASSERT_EQ(r["content"].size(), 2u) << r.dump();
         EXPECT_EQ(r["content"][1]["type"], "image");
         // In the Anthropic form the picture travels inside the result block. results_of reads
         // requests of that form, so the other one is checked through the history and the
         // endpoint's acceptance.
         if (f == Form::anthropic) {
           EXPECT_EQ(h.results_of(1)[0]["content"][1]["type"], "image");
         }
       }},
      {"a compaction summary", 2,
       [](TurnHarness& h, Form f) {
         // A window this small is overfull with the two long messages, so the turn must summarise
         // before its first answer. Request 0 is then the summary and request 1 the conversation
         // that contains the memo.
         h.config.provider.context_window = 400;
         h.history = {text_message("user", std::string(600, 'a')), text_message("assistant", std::string(600, 'b')),
                      text_message("user", "最近的问题"), text_message("assistant", "最近的回答")};
         h.ep.enqueue(memo_in(f, "备忘：之前聊过 a 和 b"));
         h.ep.enqueue(ModelEndpoint::sse(text_in(f, "接着说")));
         // The queue is used up by then, so the fallback answers whatever is still asked, however
         // many requests that makes.
         h.ep.set_fallback(memo_in(f, "备忘：又一次"));  // a compaction at the end of the turn
       },
       [](TurnHarness& h, Form) {
         EXPECT_NE(h.body(1).dump().find("备忘：之前聊过 a 和 b"), std::string::npos) << h.body(1).dump();
       }},
      {"a resumed history", 1,
       [&png](TurnHarness& h, Form f) {
         const std::string pic = base64_encode(png);
         // One answer with three calls whose results carry the three kinds of mark: skipped false
         // with a picture, no mark after a policy refusal, and skipped true after the user's no.
         // None of the marks may reach the endpoint.
         h.history = {
             text_message("user", "之前的问题"),
             Json{{"role", "assistant"},
                  {"content", Json::array({Json{{"type", "thinking"}, {"thinking", "想一想"}, {"signature", "sig"}},
                                           Json{{"type", "text"}, {"text", "我看看"}},
                                           Json{{"type", "tool_use"}, {"id", "t_a"}, {"name", "read"}, {"input", {{"path", "p.png"}}}},
                                           Json{{"type", "tool_use"}, {"id", "t_b"}, {"name", "bash"}, {"input", {{"command", "rm -rf ~"}}}},
                                           Json{{"type", "tool_use"}, {"id", "t_c"}, {"name", "write"}, {"input", {{"path", "c"}}}}})}},
             Json{{"role", "user"},
                  {"content",
                   Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "t_a"}, {"is_error", false}, {"skipped", false},
                                     {"content", Json::array({Json{{"type", "text"}, {"text", "图"}},
                                                              Json{{"type", "image"},
                                                                   {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", pic}}}}})}},
                                Json{{"type", "tool_result"}, {"tool_use_id", "t_b"}, {"is_error", true},
                                     {"content", Json::array({Json{{"type", "text"}, {"text", "拒绝"}}})}},
                                Json{{"type", "tool_result"}, {"tool_use_id", "t_c"}, {"is_error", true}, {"skipped", true},
                                     {"content", Json::array({Json{{"type", "text"}, {"text", "没允许"}}})}}})}},
             text_message("assistant", "之前的回答")};
         h.ep.enqueue(ModelEndpoint::sse(text_in(f, "继续")));
       },
       [](TurnHarness& h, Form f) {
         // Anthropic has the four old messages and the new one. The chat-completions form has 8:
         // the system prompt, the user's question, the assistant's calls, one tool message for
         // each of the three results, the old answer and the new message.
         EXPECT_EQ(h.body(0)["messages"].size(), f == Form::anthropic ? 5u : 8u) << h.body(0).dump();
         // The marks are taken from the copy that is sent; the history must still have them for
         // later turns and for the log.
         EXPECT_EQ(h.history[2]["content"][2]["skipped"], true);  // the history keeps its marks
       }},
      {"a sub-agent's request", 3,
       [](TurnHarness& h, Form f) {
         // The order of the queue is the order of the requests: the main turn's call, the
         // sub-agent's own answer, then the summary of the main turn.
         h.ep.enqueue(ModelEndpoint::sse(
             tool_calls_in(f, {{"toolu_sub", "agent", {{"description", "查"}, {"prompt", "查一下 a.txt"}}}})));
         h.ep.enqueue(ModelEndpoint::sse(text_in(f, "子助手的结论")));
         h.ep.enqueue(ModelEndpoint::sse(text_in(f, "汇总")));
       },
       [](TurnHarness& h, Form) {
         EXPECT_EQ(h.body(1)["tools"].size(), 4u);  // the sub-agent's read-only set
         EXPECT_EQ(result_text(kept_block(h, "toolu_sub")), "子助手的结论");
       }},
  };
  for (const Form form : {Form::anthropic, Form::openai}) {
    for (const Row& row : rows) {
      const std::string what = fmt::format("{} ({})", row.what, form == Form::anthropic ? "anthropic" : "openai");
      SCOPED_TRACE(what);
      // A fresh harness for each row and form, so that no history, queue or request count carries
      // over.
      TurnHarness h;
      if (form == Form::openai) {
        // Address and flag have to change together: one picks the path, the other the shape of the
        // request. This comes before the script, which may adjust the settings further.
        h.config.provider.endpoint_url = providers::chat_completions_url(h.ep.base_url());
        h.config.provider.chat_completions = true;
      }
      row.script(h, form);
      const TurnOutcome out = h.run("开始");
      EXPECT_FALSE(out.end_text) << *out.end_text;
      // The main check of the table: the strict endpoint counts each request it turns down,
      // including those of sub-agents and summaries.
      EXPECT_EQ(h.ep.refused_count(), 0u);
      // Stops here before `check` reads a request that did not arrive. A failure at this point
      // ends the whole test, while one inside `check` leaves just that function.
      ASSERT_GE(h.ep.request_count(), row.requests);
      for (const auto& req : h.ep.requests())
        EXPECT_EQ(req.path, form == Form::anthropic ? "/v1/messages" : "/v1/chat/completions");
      row.check(h, form);
    }
  }
}

}  // namespace
}  // namespace velmo
