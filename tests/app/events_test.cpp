/*
 * Pushes work and events in from several threads and checks what comes out at the single receiving
 * end. The first two tests queue closures on a MainQueue and check the order in which drain runs
 * them, together with the calls to its wake callback. The EventHub test emits from four threads to
 * a listener and an attached fake shell. The ScriptJson tests compare exact text, because that
 * text is what carries an event into the page.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "app_test_support.h"
#include "platform/desktop/main_queue.h"
#include "platform/desktop/script_json.h"

namespace velmo {
namespace {

TEST(MainQueue, EventsFromManyThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 8, kEach = 2000;
  std::atomic<int> wakes{0};
  desktop::MainQueue queue([&] { wakes.fetch_add(1); });
  std::vector<std::pair<int, int>> seen;  // touched by the draining thread only
  std::atomic<bool> producing{true};
  // The loop polls drain instead of waiting for a wake-up. The drain after it matters: the last
  // pushes can land after the loop's final pass, and the flag falls only once the producers are
  // joined, so nothing can arrive later.
  std::thread main_loop([&] {
    while (producing.load()) queue.drain();
    queue.drain();
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      // The closure runs later on the draining thread, so t and i are copied while seen is shared
      // by reference.
      for (int i = 0; i < kEach; ++i) queue.push([&seen, t, i] { seen.emplace_back(t, i); });
    });
  for (auto& p : producers) p.join();
  producing.store(false);
  main_loop.join();

  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  std::map<int, int> next;
  // Threads may interleave freely; only the order within one producer is fixed. next[t] starts at
  // 0, so a lost, doubled or swapped event shows up as a mismatch.
  for (auto [t, i] : seen) {
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  EXPECT_GE(wakes.load(), 1);
}

TEST(MainQueue, WorkQueuedWhileDrainingRunsInTheSameDrainAfterEarlierWork) {
  std::vector<int> order;
  int wakes = 0;
  desktop::MainQueue queue([&] { ++wakes; });
  queue.push([&] {
    order.push_back(1);
    // This push comes from inside a running task, so drain must not hold a lock that push needs.
    // Its work lands behind the 2 that is already queued.
    queue.push([&] { order.push_back(3); });
  });
  queue.push([&] { order.push_back(2); });
  queue.drain();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(wakes, 1);  // no second wake-up while a drain was running
}

TEST(EventHub, ListenersAndThePageSeeEachThreadsEventsInOrder) {
  TaskPool pool;
  App app(pool);
  test::FakeShell shell;
  app.events.attach(&shell);
  std::mutex mu;
  std::vector<std::string> heard;
  app.events.listen("session-delta", [&](std::string_view, const std::string& payload) {
    std::lock_guard lk(mu);
    heard.push_back(payload);
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) app.events.emit("session-delta", Json{{"t", t}, {"i", i}});
      app.events.emit("session-exit", Json{{"t", t}});
    });
  for (auto& t : ts) t.join();
  // The listener hears one event name, 4 x 500 = 2000 deltas; the shell also gets the 4 exits,
  // hence 2004.
  ASSERT_EQ(heard.size(), 2000u);
  ASSERT_EQ(shell.events.size(), 2004u);
  std::map<int, int> next;
  for (const auto& [name, payload] : shell.events) {
    const Json j = Json::parse(payload);
    if (name == "session-exit") {
      // An exit must follow all 500 deltas of its own thread, though other threads may still be
      // sending.
      EXPECT_EQ(next[j["t"].get<int>()], 500);
      continue;
    }
    EXPECT_EQ(j["i"].get<int>(), next[j["t"].get<int>()]++);
  }
}

TEST(ScriptJson, LineSeparatorsAndQuotesCannotBreakOutOfTheScript) {
  // The literals are split because a hex escape swallows every hex digit after it: "\xA8b" would
  // be read as one escape.
  EXPECT_EQ(desktop::script_safe_json("\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\""), R"("a\u2028b\u2029c")");
  // U+2027 shares its first two bytes with U+2028, so matching on those bytes alone would damage
  // it.
  EXPECT_EQ(desktop::script_safe_json("\"中\xE2\x80\xA7\""), "\"中\xE2\x80\xA7\"");  // a neighbour stays
  EXPECT_EQ(desktop::json_string_literal("x\"\\\n\x01\xE2\x80\xA8"), R"("x\"\\\n\u0001\u2028")");
  const std::string script = desktop::event_script("session-event", R"({"text":"</script>'\"\u2028"})");
  EXPECT_EQ(script,
            R"(window.__velmoEvent&&window.__velmoEvent("session-event",JSON.parse("{\"text\":\"</script>'\\\"\\u2028\"}"));)");
  // Even text that is not JSON stays inside the string literal.
  EXPECT_EQ(desktop::event_script("e", "\");alert(1);(\""),
            R"(window.__velmoEvent&&window.__velmoEvent("e",JSON.parse("\");alert(1);(\""));)");
}

TEST(ScriptJson, PayloadsWithBadBytesAreReplacedBeforeTheyLeave) {
  Json j = {{"text", std::string("ok\xFF")}};
  EXPECT_EQ(to_json_text(j), "{\"text\":\"ok\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace velmo
