// What a careless or hostile model sends cannot end a session: tool input nested far too deep takes
// the path of an input that cannot be read, and the session answers the next message.
#include <gtest/gtest.h>

#include "agent/sessions.h"
#include "agent_test_support.h"
#include "core/config.h"
#include "support/test_env.h"

namespace velmo {
namespace {

using fakes::AnthropicStream;
using fakes::ModelEndpoint;

std::string tool_call(const std::string& id, const std::string& name, const std::vector<std::string>& fragments) {
  return AnthropicStream()
      .message_start(20)
      .tool_use_block(0, id, name, fragments)
      .message_delta("tool_use", 9)
      .message_stop()
      .body();
}

using test::tool_result_text;

TEST(OutsideInput, ToolInputNestedTooDeepIsAnUnreadableInputAndTheSessionGoesOn) {
  ModelEndpoint ep;
  test::TestHost t;
  Settings s = test::endpoint_settings(ep);
  s.permission_mode = "full";
  ASSERT_TRUE(save_settings_to_disk(s).has_value());

  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  ep.enqueue(ModelEndpoint::sse(tool_call("toolu_deep", "read", {deep.substr(0, 150'000), deep.substr(150'000)})));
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

}  // namespace
}  // namespace velmo
