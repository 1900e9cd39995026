// What a careless or hostile model sends cannot end a session: tool input nested far too deep takes
// the path of an input that cannot be read, and the session answers the next message.
#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "agent/sessions.h"
#include "agent_test_support.h"
#include "core/config.h"
#include "support/test_env.h"

namespace velmo {
namespace {

using fakes::AnthropicStream;
using fakes::ModelEndpoint;

std::string fragmented_call(const std::string& id, const std::string& name, const std::vector<std::string>& fragments) {
  return AnthropicStream()
      .message_start(20)
      .tool_use_block(0, id, name, fragments)
      .message_delta("tool_use", 9)
      .message_stop()
      .body();
}

using test::tool_result_text;

// A window session over the loopback endpoint that runs every call unasked.
class OutsideInput : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s = test::endpoint_settings(ep);
    s.permission_mode = "full";
    ASSERT_TRUE(save_settings_to_disk(s).has_value());
  }
  ModelEndpoint ep;
  test::TestHost t;
};

TEST_F(OutsideInput, ToolInputNestedTooDeepIsAnUnreadableInputAndTheSessionGoesOn) {

  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  ep.enqueue(ModelEndpoint::sse(fragmented_call("toolu_deep", "read", {deep.substr(0, 150'000), deep.substr(150'000)})));
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"参数丢了"})));
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"还在"})));

  auto key = start_agent_session(t.host);
  ASSERT_TRUE(key.has_value()) << key.error();
  ASSERT_TRUE(send_agent_message(t.host, *key, "读一下", {}).has_value());
  ASSERT_TRUE(t.bus.wait_kind("result"));
  EXPECT_EQ(t.bus.kind("result").back()["raw"]["subtype"], "success");

  // The second request answers the call with the text for an input that never arrived.
  ASSERT_TRUE(ep.wait_for_requests(2));
  const Json second = Json::parse(ep.requests()[1].body);
  const Json& last = second.at("messages").back();
  ASSERT_EQ(last.at("content").size(), 1u) << last.dump().substr(0, 400);
  EXPECT_EQ(last["content"][0]["tool_use_id"], "toolu_deep");
  EXPECT_TRUE(tool_result_text(last["content"][0]).starts_with("这次 `read` 的参数一个都没到")) << last.dump().substr(0, 400);

  // The session takes the next message.
  ASSERT_TRUE(send_agent_message(t.host, *key, "还在吗", {}).has_value());
  ASSERT_TRUE(t.bus.wait_kind("result", 2));
  EXPECT_EQ(t.bus.kind("result").back()["raw"]["subtype"], "success");
}

// Any exception out of a turn (here: running out of memory while the tool's level is reported) ends
// that turn with an error result; the conversation is as before the turn and the next message runs.
TEST_F(OutsideInput, AnExceptionInATurnEndsTheTurnNotTheSession) {
  std::atomic<bool> thrown{false};
  t.bus.before_emit = [&](std::string_view, const std::string& payload) {
    if (payload.find(R"("kind":"tool_level")") != std::string::npos && !thrown.exchange(true)) throw std::bad_alloc();
  };
  ep.enqueue(ModelEndpoint::sse(fragmented_call("toolu_1", "read", {R"({"path":"a.txt"})"})));
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"还在"})));

  auto key = start_agent_session(t.host);
  ASSERT_TRUE(key.has_value()) << key.error();
  ASSERT_TRUE(send_agent_message(t.host, *key, "读一下", {}).has_value());
  ASSERT_TRUE(t.bus.wait_kind("result"));
  const Json failed = t.bus.kind("result").back()["raw"];
  const std::string notice = "这一轮出了意外错误（std::bad_alloc），已经停下。会话还在，接着说要做什么就行。";
  EXPECT_EQ(failed["subtype"], "error");
  EXPECT_EQ(failed["is_error"], true);
  EXPECT_EQ(failed["result"], notice);
  ASSERT_TRUE(t.bus.wait_until([&](const auto& all) {
    for (const auto& e : all)
      if (e.event == "session-stderr" && e.payload.find(notice) != std::string::npos) return true;
    return false;
  }));

  ASSERT_TRUE(send_agent_message(t.host, *key, "还在吗", {}).has_value());
  ASSERT_TRUE(t.bus.wait_kind("result", 2));
  EXPECT_EQ(t.bus.kind("result").back()["raw"]["subtype"], "success");
  // The failed turn left nothing behind (no tool call without its result): the next request holds
  // the new message alone.
  ASSERT_TRUE(ep.wait_for_requests(2));
  const Json second = Json::parse(ep.requests()[1].body);
  const Json& messages = second.at("messages");
  ASSERT_EQ(messages.size(), 1u) << messages.dump().substr(0, 400);
  EXPECT_EQ(messages[0]["role"], "user");
}

}  // namespace
}  // namespace velmo
