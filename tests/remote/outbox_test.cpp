/*
 * Feeds the relay's outgoing queue with session events and put-back batches, then reads it under
 * its lock to see what survived and in which order. Numbered frames turn order and loss into plain
 * lists of integers. States made from one fixture share its files, but each starts with an empty
 * queue.
 */
#include <gtest/gtest.h>

#include "remote/outbox.h"
#include "remote_test_support.h"

namespace velmo {
namespace {

std::vector<Json> frames_of(RelayState& s) {
  auto lock = s.outbox.lock();
  return {(*lock)->frames.begin(), (*lock)->frames.end()};
}

std::vector<Json> numbered(size_t from, size_t n) {
  std::vector<Json> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Json{{"n", from + i}});
  return out;
}

std::vector<int64_t> numbers(const std::vector<Json>& frames) {
  std::vector<int64_t> out;
  // Put-back frames hold n at the top level, forwarded events hold it under "data".
  for (const Json& f : frames) out.push_back(f.contains("n") ? f["n"].get<int64_t>() : f["data"]["n"].get<int64_t>());
  return out;
}

std::vector<int64_t> range(int64_t from, int64_t n) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < n; ++i) out.push_back(from + i);
  return out;
}

TEST(Outbox, FramesCarryTheEventAndItsParsedPayload) {
  test::RemoteFixture fx;
  auto s = fx.state();
  forward_session_event("session-delta", R"({"text":"hi","kind":"text","key":"k"})", *s);
  // A payload that does not parse still makes a frame, with null as its data.
  forward_session_event("session-exit", "not json {", *s);
  auto frames = frames_of(*s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(push_frames_body(frames),
            R"({"frames":[{"data":{"key":"k","kind":"text","text":"hi"},"name":"session-delta","t":"ev"},)"
            R"({"data":null,"name":"session-exit","t":"ev"}]})");
}

TEST(Outbox, NewFramesKeepTheNewest500AndPutBackBatchesTheOldest) {
  test::RemoteFixture fx;
  auto s = fx.state();
  // 501 events against a limit of 500 push out number 0 and leave 1 to 500.
  for (int i = 0; i < 501; ++i) forward_session_event("session-delta", Json{{"n", i}}.dump(), *s);
  EXPECT_EQ(numbers(frames_of(*s)), range(1, 500));

  struct Case {
    size_t batch;
    size_t fresh;
    std::vector<int64_t> expected;
  };
  std::vector<int64_t> three_then_two = {0, 1, 2, 1000, 1001};
  const Case cases[] = {
      {500, 10, range(0, 500)},  // the batch survives whole, the ten new ones go
      {3, 2, three_then_two},
  };
  for (const Case& c : cases) {
    auto st = fx.state();
    for (size_t i = 0; i < c.fresh; ++i) forward_session_event("session-delta", Json{{"n", 1000 + i}}.dump(), *st);
    // The 1 is the configuration generation the batch belongs to, which a new state still has. The
    // batch goes in front of the fresh frames, so 500 and 10 leave 0 to 499.
    requeue_relay_frames(*st, numbered(0, c.batch), 1);
    EXPECT_EQ(numbers(frames_of(*st)), c.expected) << c.batch;
  }
}

TEST(Outbox, ABatchOfAnEarlierConfigurationIsNotPutBack) {
  test::RemoteFixture fx;
  auto s = fx.state();
  // Storing a configuration moves the generation on, so the batch tagged 1 is dropped and 7 stays
  // alone.
  ASSERT_TRUE(remote_config_set(s.get(), fx.files, false, "", std::nullopt));
  forward_session_event("session-delta", R"({"n":7})", *s);
  requeue_relay_frames(*s, numbered(0, 3), 1);
  EXPECT_EQ(numbers(frames_of(*s)), std::vector<int64_t>{7});
}

}  // namespace
}  // namespace velmo
