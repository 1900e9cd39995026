// The command functions the dispatcher calls, on a real application object: events reach the
// application's event hub, the MCP stop goes to its task pool, and `agent_approve` answers a
// session's pending question.
#include "app/commands/agent_commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agent/agent_test_support.h"
#include "agent/approvals.h"
#include "agent/window_sink.h"
#include "app/app.h"
#include "app/app_test_support.h"
#include "support/test_env.h"
#include "tools/permissions.h"

namespace velmo {
namespace {

using fakes::ModelEndpoint;
using namespace std::chrono_literals;

// Runs one session from start to exit through the command functions. The endpoint holds a single
// scripted reply, so only the first send may reach the model, and each later step waits for the
// event that proves the earlier one finished.
TEST(AgentCommands, StartSendStatusAndStopThroughTheApplication) {
  ModelEndpoint ep;
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"收到"})));
  TaskPool pool(2);
  App app(pool);
  std::mutex mu;
  std::condition_variable cv;
  // Filled by the listeners and read by the test, possibly on different threads, so every access
  // holds `mu`.
  std::vector<std::pair<std::string, std::string>> heard;
  for (const char* name : {"session-event", "session-exit"}) {
    app.events.listen(name, [&](std::string_view event, const std::string& payload) {
      std::lock_guard lk(mu);
      heard.emplace_back(std::string(event), payload);
      cv.notify_all();
    });
  }
  // Matches either a fragment of a payload or a whole event name. The predicate is checked before
  // sleeping, so an event that arrived before this call still counts; after 20 seconds without a
  // match it returns false.
  auto heard_kind = [&](const std::string& needle) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] {
      for (const auto& [e, p] : heard)
        if (p.find(needle) != std::string::npos || e == needle) return true;
      return false;
    });
  };

  // The start command receives only the application, so the endpoint settings have to be on disk
  // before it runs.
  ASSERT_TRUE(save_settings_to_disk(test::endpoint_settings(ep)).has_value());
  auto key = agent_start_command(app);
  ASSERT_TRUE(key.has_value()) << key.error();
  ASSERT_TRUE(key->is_string());
  const std::string k = *key;
  EXPECT_EQ(agent_send_command(app, k, "你好", std::nullopt).value(), Json(nullptr));
  // A bad image fails the send itself, and the message counts images from 1.
  EXPECT_EQ(agent_send_command(app, k, "x", std::vector<std::string>{"data:,"}).error(),
            "第 1 张图是不支持的格式 （只认 jpeg/png/gif/webp）");
  ASSERT_TRUE(heard_kind("\"kind\":\"result\""));

  const auto status = agent_status_command(app, k);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["key"], k);
  EXPECT_TRUE((*status)["uptime_ms"].is_number_unsigned());
  // A key with no session is answered with null as a success, not as an error; the interrupt below
  // behaves the same way.
  EXPECT_EQ(agent_status_command(app, "a1").value(), OrderedJson(nullptr));
  EXPECT_EQ(checkpoint_list_command(k).value(), OrderedJson::array());
  EXPECT_EQ(agent_interrupt_command(app, "a1").value(), Json(nullptr));

  EXPECT_EQ(agent_stop_command(app, k).value(), Json(nullptr));
  // Stop returns before the exit is confirmed. Without this wait the next send could still find
  // the session running.
  ASSERT_TRUE(heard_kind("session-exit"));
  EXPECT_EQ(agent_send_command(app, k, "x", std::nullopt).error(), "会话未启动");
  // The listeners capture `mu`, `cv` and `heard` by reference, so the threads are joined while
  // those locals still exist.
  session_threads().join_all();
  pool.join();
}

TEST(AgentApproveCommand, AnswersThroughTheDispatcher) {
  TaskPool pool(2);
  App app(pool);
  // The sink works on the application's own maps, which is how an answer dispatched through `app`
  // reaches the question the sink asked.
  ApprovalMaps maps{app.state.pending_approvals, app.state.approval_inputs, app.state.remembered_approvals};
  test::RecordingBus bus;
  WindowSink sink(bus, &maps, "a7", test::fresh_dir() / "l.jsonl", MonoClock::now());
  ApprovalRequest req;
  req.id = new_approval_id();
  req.key = "a7";
  req.tool = "bash";
  req.input = Json{{"command", "cargo test --release"}};
  req.assessment = std::make_shared<const ToolAssessment>(approval_question(req.tool, req.input));
  auto rx = sink.request_approval(req);
  ASSERT_TRUE(rx.has_value());
  ApprovalWait wait = approval_deadline(*rx);

  // Only the session key varies, so the two calls below differ in nothing but who is answering.
  auto args = [&](const std::string& key) {
    return Json{{"key", key}, {"id", req.id}, {"allow", true}, {"remember", true}, {"tool", "bash"}};
  };
  // Another session's key: answered null, and nothing happens.
  EXPECT_EQ(test::call_command(app, command_table(), "agent_approve", args("a8")).get(),
            desktop::AnswerResult("null"));
  // A zero wait polls without blocking: the question is still open after the answer from "a8".
  EXPECT_EQ(approval_wait_poll(wait, 0ms), ApprovalPoll::pending);
  EXPECT_TRUE(app.state.remembered_approvals.lock_anyway()->empty());

  EXPECT_EQ(test::call_command(app, command_table(), "agent_approve", args("a7")).get(),
            desktop::AnswerResult("null"));
  EXPECT_EQ(approval_wait_poll(wait, 0ms), ApprovalPoll::allowed);
  // The remembered entry is filed under the session that asked, keyed by tool and input.
  EXPECT_EQ(app.state.remembered_approvals.lock_anyway()->at("a7"), std::set<std::string>{remembered_approval_key("bash", Json{{"command", "cargo test --release"}})});
  EXPECT_TRUE(app.state.pending_approvals.lock_anyway()->empty());
  EXPECT_TRUE(app.state.approval_inputs.lock_anyway()->empty());
  // The command here has two spaces after "cargo" and still matches, so the remembered form does
  // not depend on that spacing.
  EXPECT_TRUE(sink.approved_before("bash", Json{{"command", "cargo  test --release"}}));

  // An unknown id is answered null as well.
  Json unknown = args("a7");
  // The session key is right this time and only the id matches no question.
  unknown["id"] = "ap0-0-0000000000000000";
  unknown["allow"] = false;
  EXPECT_EQ(test::call_command(app, command_table(), "agent_approve", unknown).get(),
            desktop::AnswerResult("null"));
}

}  // namespace
}  // namespace velmo
