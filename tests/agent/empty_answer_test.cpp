// Model answers that leave nothing to say: the turn ends with its text, and neither the next message
// nor a resumed session sends the strict endpoint an empty assistant message, in either wire form.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/resume.h"
#include "agent/sessions.h"
#include "agent_test_support.h"
#include "core/config.h"
#include "core/data_root.h"
#include "support/test_env.h"

namespace velmo {
namespace {

using fakes::AnthropicStream;
using fakes::ModelEndpoint;
using fakes::OpenAiStream;
using fakes::ScriptedResponse;

// The endpoint's answers for the first message of a row: one, or one per attempt when the stream
// breaks every time.
using Script = std::function<void(ModelEndpoint&)>;

void enqueue_times(ModelEndpoint& ep, int n, const ScriptedResponse& r) {
  for (int i = 0; i < n; ++i) ep.enqueue(r);
}


struct EmptyRow {
  const char* name;
  const char* api_format;
  Script first;
};

const EmptyRow kEmptyRows[] = {
    {"no blocks", "anthropic",
     [](ModelEndpoint& ep) {
       ep.enqueue(ModelEndpoint::sse(
           AnthropicStream().message_start(5).message_delta("end_turn", 0).message_stop().body()));
     }},
    {"only a cut tool call", "anthropic",
     [](ModelEndpoint& ep) {
       ep.enqueue(ModelEndpoint::sse(AnthropicStream()
                                         .message_start(5)
                                         .tool_use_block(0, "toolu_cut", "write", {R"({"path":"cut.txt","content":"x"})"})
                                         .message_delta("max_tokens", 64000)
                                         .message_stop()
                                         .body()));
     }},
    {"stream broken in a tool call", "anthropic",
     [](ModelEndpoint& ep) {
       const std::string prefix =
           AnthropicStream().message_start(5).tool_use_block(0, "toolu_br", "write", {R"({"path":"br.txt")", R"(,"content":"x"})"}).body();
       enqueue_times(ep, 1 + providers::kMaxRetries, ModelEndpoint::sse_then_close(prefix));
     }},
    {"no blocks", "openai",
     [](ModelEndpoint& ep) { ep.enqueue(ModelEndpoint::sse(OpenAiStream().finish("stop").usage(5, 0).done().body())); }},
    // A chat-completions tool call cut at "length" still reads as a tool call; this form's other
    // answer without content is white space alone.
    {"white space only", "openai",
     [](ModelEndpoint& ep) {
       ep.enqueue(ModelEndpoint::sse(OpenAiStream().content(" \n").finish("stop").usage(5, 1).done().body()));
     }},
    {"stream broken in a tool call", "openai",
     [](ModelEndpoint& ep) {
       const std::string prefix = OpenAiStream().tool_call(0, "call_br", "write", R"({"path":"br.txt",)").body();
       enqueue_times(ep, 1 + providers::kMaxRetries, ModelEndpoint::sse_then_close(prefix));
     }},
};

// The text answer of the row's form.
ScriptedResponse text_in_form(const EmptyRow& row, const std::string& text) {
  return ModelEndpoint::sse(std::string(row.api_format) == "openai" ? test::openai_text_answer(text) : test::text_answer({text}));
}

// Waits for the n-th result of the session and gives its raw record.
Json nth_result_raw(const test::TestHost& t, size_t n) {
  EXPECT_TRUE(t.bus.wait_kind("result", n));
  const auto results = t.bus.kind("result");
  return results.size() >= n ? results[n - 1]["raw"] : Json::object();
}

TEST(EmptyAnswers, NeverReachTheNextRequestLiveOrAfterResume) {
  for (const EmptyRow& row : kEmptyRows) {
    SCOPED_TRACE(std::string(row.api_format) + ": " + row.name);
    choose_data_root();
    ModelEndpoint ep;  // strict: an empty assistant message is refused with 400
    test::TestHost t;
    Settings s = test::endpoint_settings(ep, "test-model", row.api_format);
    s.permission_mode = "full";
    ASSERT_TRUE(save_settings_to_disk(s).has_value());
    auto key = start_agent_session(t.host);
    ASSERT_TRUE(key.has_value()) << key.error();

    row.first(ep);
    ASSERT_TRUE(send_agent_message(t.host, *key, "第一问", {}).has_value());
    const Json first = nth_result_raw(t, 1);
    EXPECT_EQ(first["is_error"], true);
    EXPECT_FALSE(first["result"].get<std::string>().empty());

    // The next message is answered.
    ep.enqueue(text_in_form(row, "第二答"));
    ASSERT_TRUE(send_agent_message(t.host, *key, "第二问", {}).has_value());
    const Json second = nth_result_raw(t, 2);
    EXPECT_EQ(second["subtype"], "success") << second["result"];
    EXPECT_EQ(second["result"], "第二答");

    // So is the first message after a resume, which rebuilds the conversation from the log.
    stop_agent_session(t.host, *key);
    ASSERT_TRUE(t.bus.wait_event("session-exit"));
    auto resumed = resume_agent_session(t.host, *key);
    ASSERT_TRUE(resumed.has_value()) << resumed.error();
    EXPECT_EQ(*resumed, "已接上 3 条历史消息，可以接着聊了");  // two questions and one answer
    ep.enqueue(text_in_form(row, "第三答"));
    ASSERT_TRUE(send_agent_message(t.host, *key, "第三问", {}).has_value());
    const Json third = nth_result_raw(t, 3);
    EXPECT_EQ(third["subtype"], "success") << third["result"];
    EXPECT_EQ(ep.refused_count(), 0u);
    const Json last = ep.requests().back().json()["messages"];
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back()["role"], "user");
  }
}

}  // namespace
}  // namespace velmo
