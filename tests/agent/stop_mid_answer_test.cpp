// A stop while the model is answering: whatever was streamed stays in the result, in the log and in
// the conversation the next request carries, for a long answer and at every point the stop can fall,
// in both endpoint forms against the strict loopback endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>

#include "agent/resume.h"
#include "agent/sessions.h"
#include "agent_test_support.h"
#include "core/config.h"
#include "history/log_store.h"
#include "support/test_env.h"

namespace velmo {
namespace {
namespace stopped_mid_answer {

using fakes::AnthropicStream;
using fakes::ModelEndpoint;
using fakes::OpenAiStream;

// Compared for equality with the "session-stderr" line that ends the stopped turn. If the
// product's wording changes by one character, the wait in the test runs out instead of showing a
// text difference.
constexpr const char* kStoppedLine = "已停下。会话还在，接着说要做什么就行。";

// About seventy paragraphs, as a long answer fills the pane.
std::vector<std::string> long_answer() {
  std::vector<std::string> pieces;
  // Letters cycle with i % 26, so paragraph 1 is 300 times 'b', 25 is 'z' and 26 is 'a'. With
  // heading and blank line a paragraph has 314 or 315 bytes, 22,041 in all. The output must stay
  // deterministic, because cases() and the test each build it and compare the two.
  for (int i = 1; i <= 70; ++i)
    pieces.push_back(fmt::format("第 {} 段：{}\n\n", i, std::string(300, static_cast<char>('a' + i % 26))));
  return pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

Json text_block(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

// A raw delta for a thinking block that has to stay open: it carries neither a signature nor a
// block end.
Json thinking_delta(uint64_t index, const std::string& piece) {
  return Json{{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "thinking_delta"}, {"thinking", piece}}}};
}

enum class StopAt { streamed_text, tool_results };

// One point at which the stop falls. The expectations are worked out by hand in cases(), apart
// from the code under test, so a change in what a stop keeps has to be made there too.
struct Case {
  const char* name;
  bool openai;
  // Moved into the endpoint's queue by the test, so a Case can be run once.
  fakes::ScriptedResponse first;
  StopAt stop_at;
  // What the "assistant" event and the log show, and what the conversation keeps (Anthropic form).
  Json shown;
  // Differs from `shown` when an unsigned thinking block was open at the stop: the log shows that
  // block, the next request leaves it out. Not read for the chat-completions cases.
  Json kept;
  // Adds the message with the tool results, so the next request holds four messages instead of
  // three.
  bool tool_ran = false;
  std::string thinking = {};  // streamed thinking before the stop
};

std::vector<Case> cases() {
  const auto pieces = long_answer();
  const std::string all = joined(pieces);
  const Json signed_thinking = {{"type", "thinking"}, {"thinking", "先想想"}, {"signature", "sig-1"}};
  const Json tool_call = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read"}, {"input", {{"path", "nope.txt"}}}};

  AnthropicStream mid_text;
  mid_text.message_start(5).block_start(0, text_block(""));
  for (const auto& p : pieces) mid_text.text_delta(0, p);

  // Blocks 0 and 1 are complete, block 0 with its signature. Block 2 gets no signature and no end,
  // which is why it appears in `shown` but not in `kept`.
  AnthropicStream mid_thinking;
  mid_thinking.message_start(5).thinking_block(0, {"先想想"}, "sig-1").text_block(1, pieces).block_start(
      2, Json{{"type", "thinking"}, {"thinking", ""}});
  // The two pieces must come out as one thinking text, "再想一下".
  mid_thinking.event(thinking_delta(2, "再想")).event(thinking_delta(2, "一下"));

  // The tool input breaks off inside a JSON string, so there is no call to run or to keep, and
  // just the text is expected in the result.
  AnthropicStream mid_tool = AnthropicStream().message_start(5).text_block(0, pieces);
  mid_tool.block_start(1, Json{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read"}, {"input", Json::object()}})
      .event(Json{{"type", "content_block_delta"},
                  {"index", 1},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"path":"no)"}}}});

  // A complete answer with a finished call. The read of nope.txt takes place, and the stop falls
  // between its result and the following request.
  const std::string between = AnthropicStream()
                                  .message_start(5)
                                  .text_block(0, pieces)
                                  .tool_use_block(1, "toolu_1", "read", {R"({"path":"nope.txt"})"})
                                  .message_delta("tool_use", 9)
                                  .message_stop()
                                  .body();

  // The same three points in the chat-completions form: inside the text, inside the tool
  // arguments, and after a whole answer that asks for a tool.
  OpenAiStream oa_text;
  for (const auto& p : pieces) oa_text.content(p);
  OpenAiStream oa_tool;
  for (const auto& p : pieces) oa_tool.content(p);
  oa_tool.tool_call(0, "call_1", "read", R"({"pa)");
  OpenAiStream oa_between;
  for (const auto& p : pieces) oa_between.content(p);
  oa_between.tool_call(0, "call_1", "read", R"({"path":"nope.txt"})").finish("tool_calls").usage(9, 2).done();

  const Json text_only = Json::array({text_block(all)});
  // A null `shown` makes the test skip the comparison of the "assistant" event, as in the last
  // case.
  return {
      {"anthropic mid text", false, ModelEndpoint::sse_then_stall(mid_text.body()), StopAt::streamed_text, text_only,
       text_only},
      {"anthropic mid thinking", false, ModelEndpoint::sse_then_stall(mid_thinking.body()), StopAt::streamed_text,
       Json::array({signed_thinking, text_block(all), Json{{"type", "thinking"}, {"thinking", "再想一下"}}}),
       Json::array({signed_thinking, text_block(all)}), false, "先想想再想一下"},
      {"anthropic mid tool input", false, ModelEndpoint::sse_then_stall(mid_tool.body()), StopAt::streamed_text,
       text_only, text_only},
      {"anthropic between rounds", false, ModelEndpoint::sse(between), StopAt::tool_results,
       Json::array({text_block(all), tool_call}), Json::array({text_block(all), tool_call}), true},
      {"openai mid text", true, ModelEndpoint::sse_then_stall(oa_text.body()), StopAt::streamed_text, text_only,
       text_only},
      {"openai mid tool input", true, ModelEndpoint::sse_then_stall(oa_tool.body()), StopAt::streamed_text, text_only,
       text_only},
      {"openai between rounds", true, ModelEndpoint::sse(oa_between.body()), StopAt::tool_results, Json(), Json(),
       true},
  };
}

// The text of a request message in either form.
std::string message_text(const Json& m) {
  // Content is either a plain string or an array of blocks; in an array, blocks other than text
  // add nothing. The lookup is on a const value and inserts nothing, so the message must have a
  // "content" key.
  const Json& c = m["content"];
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  for (const Json& b : c)
    if (b.value("type", "") == "text") out += b.value("text", "");
  return out;
}

// Joins the deltas of one kind in the order they were emitted, so the comparison does not depend
// on how the stream was cut into events.
std::string streamed(const std::vector<test::RecordingBus::Emitted>& all, const char* kind) {
  std::string out;
  for (const auto& e : all)
    if (e.event == "session-delta") {
      const Json p = e.json();
      if (p["kind"] == kind) out += p["text"].get<std::string>();
    }
  return out;
}

TEST(StopMidAnswer, WhatWasStreamedStaysInTheResultTheLogAndTheConversation) {
  const std::string all = joined(long_answer());
  // Each case on its own: a failed assertion ends only its case.
  auto check = [&](Case& c) {
    SCOPED_TRACE(c.name);
    ModelEndpoint ep;
    test::TestHost t;
    ASSERT_TRUE(save_settings_to_disk(test::endpoint_settings(ep, "test-model", c.openai ? "openai" : "anthropic")));
    const std::string key = start_agent_session(t.host).value_or("");
    ASSERT_FALSE(key.empty());
    // The session's own flag, copied as a shared pointer so that the hook below can raise it after
    // the lock on the agents is gone.
    std::shared_ptr<std::atomic<bool>> stop = (*t.agents.lock())->at(key).stop;
    // Between rounds: the stop comes as the tool results are reported, before the next request.
    if (c.stop_at == StopAt::tool_results)
      t.bus.before_emit = [stop](std::string_view event, const std::string& payload) {
        if (event == "session-event" && Json::parse(payload)["kind"] == "user") stop->store(true);
      };
    ep.enqueue(std::move(c.first));
    // Meant for the second message. If the stop between rounds were missed, the first turn would
    // take this answer and the request count below would be 2.
    ep.enqueue(ModelEndpoint::sse(c.openai ? test::openai_text_answer("好的") : test::text_answer({"好的"})));

    ASSERT_TRUE(send_agent_message(t.host, key, "写一篇长文", {}).has_value());
    if (c.stop_at == StopAt::streamed_text) {
      // Stopping before all deltas are on the bus would leave just a prefix of the text. In the
      // case cut inside a tool input the stop may come before the input's fragment arrives; the
      // expected result is the same either way.
      ASSERT_TRUE(t.bus.wait_until([&](const auto& emitted) {
        return streamed(emitted, "text") == all && streamed(emitted, "thinking") == c.thinking;
      }));
      ASSERT_TRUE(interrupt_agent_session(t.host, key).has_value());
    }
    ASSERT_TRUE(t.bus.wait_until([](const auto& emitted) {
      for (const auto& e : emitted)
        if (e.event == "session-stderr" && e.json()["line"] == kStoppedLine) return true;
      return false;
    }));
    // Removed before the second turn, which must run to its end without the hook raising the flag
    // again.
    t.bus.before_emit = nullptr;

    const Json result = t.bus.kind("result").at(0)["raw"];
    EXPECT_EQ(result["is_error"], false);
    EXPECT_EQ(result["result"], all);
    const auto assistant = t.bus.kind("assistant");
    ASSERT_EQ(assistant.size(), 1u);
    if (!c.shown.is_null()) {
      EXPECT_EQ(assistant[0]["raw"]["message"]["content"], c.shown);
    }
    EXPECT_EQ(ep.request_count(), 1u);

    // The log holds the same, and a resume from it rebuilds the conversation the session keeps.
    auto file = find_session_file(key);
    ASSERT_TRUE(file);
    auto records = read_session_lines(file->path, key);
    ASSERT_TRUE(records);
    bool logged = false;
    // The last "result" record decides; the log is read before the second message, so it holds the
    // stopped turn's.
    for (const Json& r : *records)
      if (r["kind"] == "result") logged = r["raw"]["result"] == all;
    EXPECT_TRUE(logged);
    const std::vector<Message> rebuilt = rebuild_conversation(*records, key);

    ASSERT_TRUE(send_agent_message(t.host, key, "再来", {}).has_value());
    ASSERT_TRUE(t.bus.wait_kind("result", 2));
    EXPECT_EQ(t.bus.kind("result").at(1)["raw"]["result"], "好的");
    ASSERT_EQ(ep.request_count(), 2u);
    EXPECT_EQ(ep.refused_count(), 0u);
    // (The chat-completions form sends the system prompt as its first message.)
    const Json sent = ep.requests().at(1).json();
    Json messages = Json::array();
    // With the system message left out, index 0 is the user's message and index 1 the stopped
    // answer in both forms.
    for (const Json& m : sent["messages"])
      if (m["role"] != "system") messages.push_back(m);
    std::vector<std::string> roles;
    for (const Json& m : messages) roles.push_back(m["role"]);
    if (c.openai) {
      const std::vector<std::string> want = c.tool_ran ? std::vector<std::string>{"user", "assistant", "tool", "user"}
                                                       : std::vector<std::string>{"user", "assistant", "user"};
      EXPECT_EQ(roles, want);
      EXPECT_TRUE(message_text(messages[1]) == all);
      if (!c.tool_ran) {
        EXPECT_FALSE(messages[1].contains("tool_calls")) << messages[1].dump();
      }
    } else {
      ASSERT_GE(messages.size(), 3u);
      EXPECT_EQ(messages[1], (Json{{"role", "assistant"}, {"content", c.kept}}));
      EXPECT_EQ(roles.size(), c.tool_ran ? 4u : 3u);
      EXPECT_EQ(message_text(messages.back()), "再来");
    }
    // One message fewer than the next request carries, because the log was read before "再来" was
    // sent: 3 with a tool round, 2 without.
    ASSERT_EQ(rebuilt.size(), c.tool_ran ? 3u : 2u);
    EXPECT_TRUE(message_text(rebuilt[1]) == all);
    if (!c.openai) {
      EXPECT_EQ(rebuilt[1]["content"], c.kept);
    }
  };
  // Taken by non-const reference because the check moves the scripted response out. The vector
  // returned by cases() lives until the loop ends.
  for (Case& c : cases()) check(c);
}

}  // namespace stopped_mid_answer
}  // namespace
}  // namespace velmo
