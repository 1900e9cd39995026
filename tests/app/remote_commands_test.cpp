// The phone relay in the window application: its commands through the command table, the session
// events of the application's hub reaching a loopback relay, the phone's commands answered, and the
// loops ended by the shutdown.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_test_support.h"
#include "app/commands/remote_commands.h"
#include "app/shutdown.h"
#include "core/data_root.h"
#include "fakes/fake_relay.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Waits for the answer and folds a failure into an `error` member, so a test can compare both
// outcomes as one JSON value.
Json call(App& app, const std::string& cmd, const Json& args) {
  auto r = test::call_command(app, command_table(), cmd, args).get();
  if (!r) return Json{{"error", r.error()}};
  return Json::parse(*r);
}

// Parses into `OrderedJson` because the order of the members is what the test compares; a sorting
// JSON type would hide a change in it.
std::vector<std::string> keys(const std::string& text) {
  std::vector<std::string> out;
  const OrderedJson parsed = OrderedJson::parse(text);
  for (auto it = parsed.begin(); it != parsed.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(RemoteCommands, SessionEventsReachTheRelayAndThePhoneIsAnswered) {
  choose_data_root();
  // A file left by an earlier test would make remote mode start as configured. Removing one that
  // is not there is no error.
  fs::remove(app_data_dir() / "remote.json");
  fs::create_directories(app_data_dir());
  TaskPool pool(2);
  App app(pool);

  // Before the relay state exists the file speaks; the window's answer keeps the record's order.
  auto before = test::call_command(app, command_table(), "remote_status", Json::object()).get();
  ASSERT_TRUE(before);
  EXPECT_EQ(keys(*before), (std::vector<std::string>{"enabled", "relay", "has_token", "online", "last_ok_ms",
                                                     "last_error", "queued", "cursor"}));
  // An address with another scheme is refused with a sentence, even before the relay is started.
  EXPECT_EQ(call(app, "remote_config_set", {{"enabled", true}, {"relay", "ftp://x"}}),
            (Json{{"error", "中继地址要以 http:// 或 https:// 开头"}}));

  fakes::FakeRelay relay("desk-token");
  // Pauses of 10 to 20 ms let the push and pull loops turn many times within the waits below.
  start_relay(app, [] {
    RelayTiming t;
    t.push_pause_ms = 10;
    t.pull_idle_ms = 20;
    t.pull_fail_pause_ms = 20;
    return t;
  }());
  const Json set = call(app, "remote_config_set", {{"enabled", true}, {"relay", relay.base_url()}, {"token", "desk-token"}});
  EXPECT_EQ(set["has_token"], true) << set.dump();
  // A null token means "keep the stored one": `has_token` stays true although this call sends
  // none.
  EXPECT_EQ(call(app, "remote_config_set", {{"enabled", true}, {"relay", relay.base_url()}, {"token", nullptr}})["has_token"],
            true);

  app.events.emit("session-delta", Json{{"key", "k1"}, {"kind", "text"}, {"text", "你好"}});
  // Emitted between two session events to show that it is not forwarded: three events go in, two
  // arrive, and the second to arrive is `session-exit`.
  app.events.emit("update-download-progress", Json{{"n", 1}});
  app.events.emit("session-exit", Json{{"key", "k1"}, {"code", nullptr}, {"reason", "done"}});
  ASSERT_TRUE(relay.wait_for([&] { return relay.pushed().size() >= 2; }));
  const auto pushed = relay.pushed();
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0], (Json{{"t", "ev"}, {"name", "session-delta"}, {"data", {{"key", "k1"}, {"kind", "text"}, {"text", "你好"}}}}));
  EXPECT_EQ(pushed[1]["name"], "session-exit");

  relay.queue_frame({{"id", "p1"}, {"cmd", "remote_status"}});
  // No session has this key, and the reply is still `ok` with null data rather than an error.
  relay.queue_frame({{"id", "p2"}, {"cmd", "agent_status"}, {"args", {{"key", "nobody"}}}});
  ASSERT_TRUE(relay.wait_for([&] { return relay.replies().size() == 2; }));
  // The phone's first command comes back through the same command table the window uses, and by
  // then the relay counts as online.
  EXPECT_EQ(relay.replies()[0]["data"]["online"], true);
  EXPECT_EQ(relay.replies()[1], Json::parse(R"({"data":null,"id":"p2","kind":"reply","ok":true})"));
  EXPECT_EQ(call(app, "remote_status", Json::object())["online"], true);

  stop_everything(app);  // ends and joins both loops
  // Counted after the loops are joined. A living pull loop would fetch the new frame and a living
  // push loop would send the event, and either would raise the count. No wait is needed, as no
  // loop is left to act later.
  const size_t seen = relay.seen().size();
  relay.queue_frame({{"id", "p3"}, {"cmd", "remote_status"}});
  app.events.emit("session-delta", Json{{"key", "k1"}});
  EXPECT_EQ(relay.seen().size(), seen);
  fs::remove(app_data_dir() / "remote.json");
}

}  // namespace
}  // namespace velmo
