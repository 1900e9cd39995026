// The command functions the dispatcher calls, on a real application object: events reach the
// application's event hub, and the MCP stop goes to its task pool.
#include "app/commands/agent_commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agent_test_support.h"
#include "app/app.h"

namespace velmo {
namespace {

using fakes::ModelEndpoint;

// Walks one session through start, send, status, interrupt and stop, each step using the key that
// start returned. The listeners hold references to locals of this test, so the joins at the end
// must finish before those locals go out of scope.
TEST(AgentCommands, StartSendStatusAndStopThroughTheApplication) {
  ModelEndpoint ep;
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"收到"})));
  TaskPool pool(2);
  App app(pool);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> heard;
  for (const char* name : {"session-event", "session-exit"}) {
    app.events.listen(name, [&](std::string_view event, const std::string& payload) {
      std::lock_guard lk(mu);
      heard.emplace_back(std::string(event), payload);
      cv.notify_all();
    });
  }
  // Searches everything heard so far before it sleeps, so an event that arrived earlier still
  // counts. The needle matches as part of a payload or as a whole event name, and the wait gives
  // up after 20 seconds.
  auto heard_kind = [&](const std::string& needle) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] {
      for (const auto& [e, p] : heard)
        if (p.find(needle) != std::string::npos || e == needle) return true;
      return false;
    });
  };

  ASSERT_TRUE(save_settings_to_disk(test::endpoint_settings(ep)).has_value());
  auto key = agent_start_command(app);
  ASSERT_TRUE(key.has_value()) << key.error();
  ASSERT_TRUE(key->is_string());
  const std::string k = *key;
  EXPECT_EQ(agent_send_command(app, k, "你好", std::nullopt).value(), Json(nullptr));
  // A bad image fails the call itself with an error, and the message counts images from 1.
  EXPECT_EQ(agent_send_command(app, k, "x", std::vector<std::string>{"data:,"}).error(),
            "第 1 张图是不支持的格式 （只认 jpeg/png/gif/webp）");
  ASSERT_TRUE(heard_kind("\"kind\":\"result\""));

  const auto status = agent_status_command(app, k);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["key"], k);
  EXPECT_TRUE((*status)["uptime_ms"].is_number_unsigned());
  // A key with no session is not an error: status, and interrupt below, succeed with null.
  EXPECT_EQ(agent_status_command(app, "a1").value(), OrderedJson(nullptr));
  EXPECT_EQ(checkpoint_list_command(k).value(), OrderedJson::array());
  EXPECT_EQ(agent_interrupt_command(app, "a1").value(), Json(nullptr));

  EXPECT_EQ(agent_stop_command(app, k).value(), Json(nullptr));
  // The stop returns before the exit is known to be over, so the event is awaited before the next
  // send is expected to fail.
  ASSERT_TRUE(heard_kind("session-exit"));
  EXPECT_EQ(agent_send_command(app, k, "x", std::nullopt).error(), "会话未启动");
  session_threads().join_all();
  pool.join();
}

}  // namespace
}  // namespace velmo
