/*
 * Runs the real push and pull loops on their own threads against a fake relay reached over
 * loopback HTTP, and checks what arrives there and what the loops leave in the shared RelayState.
 * Wired supplies the fixture and state, and its point_at saves a configuration the way the program
 * does. Events go from emit into the outbox and out through the push loop; commands queued at the
 * relay come in through the pull loop and go back as replies. Tests wait for a condition and not
 * for a fixed time. The loop is declared after the state it uses, so it is joined before that
 * state goes away.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "fakes/fake_relay.h"
#include "http/client.h"
#include "remote/outbox.h"
#include "remote_test_support.h"

namespace velmo {
namespace {

using fakes::FakeRelay;

// One loop on a thread of its own, stopped and joined at the end of the test.
class LoopThread {
 public:
  // The thread may start running body before the constructor returns, and body uses stop_ through
  // this. That works because thread_ is the last member, so the others are already built. It is
  // also why the class must stay where it was created, which the unique_ptr in the helpers
  // ensures.
  explicit LoopThread(std::function<void(LoopStop&)> body) : thread_([this, body] { body(stop_); }) {}
  // The stop is requested before the wake-up, so a loop that wakes finds the request already
  // there. The join must come last: destroying a thread that is still joinable ends the program.
  ~LoopThread() {
    stop_.request();
    if (wake_) wake_->config_changed.notify_all();
    thread_.join();
  }
  void wakes(RelayState* s) { wake_ = s; }

 private:
  LoopStop stop_;
  // Stays null for a push loop, which is then stopped by the request alone. It is read in the
  // destructor, so the state must still exist at that point.
  RelayState* wake_ = nullptr;
  // Keep this member last: it is then started after, and destroyed before, the members its thread
  // uses.
  std::thread thread_;
};

std::unique_ptr<LoopThread> push_loop(RelayState& s, RelayTiming t = test::fast_timing()) {
  return std::make_unique<LoopThread>([&s, t](LoopStop& stop) { relay_push_loop(s, stop, t); });
}

// The host, with its files and timing, is copied into the thread's function, but the state is held
// by reference and has to outlive the loop. The pull loop can be sitting in a long wait, hence the
// wake-up registered here.
std::unique_ptr<LoopThread> pull_loop(RelayState& s, const RemoteFiles& files, RelayTiming t = test::fast_timing()) {
  PhoneHost host;
  host.relay = &s;
  host.files = files;
  auto l = std::make_unique<LoopThread>([&s, host, t](LoopStop& stop) { relay_pull_loop(host, s, stop, t); });
  l->wakes(&s);
  return l;
}

// The number travels in the event's data, where pushed_numbers reads it back. Lost, repeated or
// reordered frames therefore show up in a plain list of integers.
void emit(RelayState& s, int n) { forward_session_event("session-delta", Json{{"n", n}}.dump(), s); }

std::vector<int> pushed_numbers(const FakeRelay& r) {
  std::vector<int> out;
  for (const Json& f : r.pushed()) out.push_back(f["data"]["n"].get<int>());
  return out;
}

// The temporary from lock() lives until the return statement is done, so the string is copied
// while the lock is held and the caller gets a copy of its own.
std::string last_error(RelayState& s) { return **s.last_error.lock(); }

// Polls for changes in the state, which the relay's own wait_for cannot announce. The condition is
// tried before the deadline is looked at, so one that already holds returns at once, and the 20
// seconds are spent only on a failure.
bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Wired {
  test::RemoteFixture fx;
  std::shared_ptr<RelayState> state = fx.state();
  // This is a full save: it empties the outbox and resets the cursor, so events meant to be sent
  // must be emitted after it. The ASSERT leaves only this method when the save fails; the calling
  // test goes on.
  void point_at(const FakeRelay& r, const std::string& token = test::kMarkerToken, const std::string& suffix = "") {
    auto s = remote_config_set(state.get(), fx.files, true, r.base_url() + suffix, token);
    ASSERT_TRUE(s) << s.error();
  }
};

TEST(PushLoop, SendsTheQueueInOrderWithTheBearerToken) {
  FakeRelay relay(test::kMarkerToken);
  Wired s;
  // The two extra slashes must vanish before the path is added, so the relay has to see /push and
  // not ///push.
  s.point_at(relay, test::kMarkerToken, "//");
  auto loop = push_loop(*s.state);
  for (int i = 0; i < 5; ++i) emit(*s.state, i);
  ASSERT_TRUE(relay.wait_for([&] { return relay.pushed().size() == 5; }));
  EXPECT_EQ(pushed_numbers(relay), (std::vector<int>{0, 1, 2, 3, 4}));
  const auto seen = relay.seen();
  EXPECT_EQ(seen.at(0).path, "/push");
  EXPECT_EQ(seen.at(0).authorization, std::string("Bearer ") + test::kMarkerToken);
  EXPECT_EQ(relay_status(s.state.get(), s.fx.files).queued, 0u);
}

TEST(PushLoop, ARefusedPushKeepsTheFramesForTheNextPass) {
  FakeRelay relay(test::kMarkerToken);
  relay.script("/push", {401, "{}", false});
  Wired s;
  s.point_at(relay);
  s.state->online = true;  // as the pull side left it
  emit(*s.state, 1);
  emit(*s.state, 2);
  auto loop = push_loop(*s.state);
  ASSERT_TRUE(relay.wait_for([&] { return relay.pushed().size() == 2; }));
  // The second push succeeds and yet the error stays, so a good push does not clear it. A refusal
  // is still an answer from the relay, which is why online also remains true below.
  EXPECT_EQ(last_error(*s.state), "推送被中继拒绝：HTTP 401 Unauthorized");
  EXPECT_EQ(pushed_numbers(relay), (std::vector<int>{1, 2}));
  EXPECT_TRUE(s.state->online.load());
}

TEST(PushLoop, ARelayThatIsDownTurnsOfflineAndKeepsTheFrames) {
  int port = 0;
  {
    // This relay exists just to obtain a port number. Once the block ends nothing listens there,
    // so connecting to it fails.
    FakeRelay gone(test::kMarkerToken);
    port = gone.port();
  }
  Wired s;
  ASSERT_TRUE(remote_config_set(s.state.get(), s.fx.files, true, "http://127.0.0.1:" + std::to_string(port),
                                test::kMarkerToken));
  s.state->online = true;
  emit(*s.state, 1);
  auto loop = push_loop(*s.state);
  ASSERT_TRUE(eventually([&] { return last_error(*s.state).starts_with("推送失败："); }));
  EXPECT_FALSE(s.state->online.load());
  EXPECT_EQ(last_error(*s.state).find(test::kMarkerToken), std::string::npos);
  // The frame leaves the queue while it is being sent and returns after the failure. The count can
  // be 0 for a moment, so this waits for 1.
  ASSERT_TRUE(eventually([&] { return relay_status(s.state.get(), s.fx.files).queued == 1; }));
}

TEST(PushLoop, RemoteModeOffEmptiesTheOutbox) {
  Wired s;
  ASSERT_TRUE(remote_config_set(s.state.get(), s.fx.files, false, "https://h", "t"));
  auto loop = push_loop(*s.state);
  emit(*s.state, 1);
  ASSERT_TRUE(eventually([&] { return relay_status(s.state.get(), s.fx.files).queued == 0; }));
}

TEST(PushLoop, AFailedBatchNeverReachesTheRelayConfiguredAfterIt) {
  FakeRelay old_relay("old-token");
  FakeRelay new_relay("new-token");
  // The true holds the answer back until release(), which leaves time to change the configuration
  // while the push is under way.
  old_relay.script("/push", {500, "{}", true});
  Wired s;
  s.point_at(old_relay, "old-token");
  auto loop = push_loop(*s.state);
  emit(*s.state, 1);
  emit(*s.state, 2);
  // The first push must have reached the old relay before the switch, or there would be no failed
  // batch to test. Frame 2 may be in that batch or still queued; the save drops it in the second
  // case.
  ASSERT_TRUE(old_relay.wait_for([&] { return old_relay.count("/push") == 1; }));
  s.point_at(new_relay, "new-token");
  emit(*s.state, 3);
  emit(*s.state, 4);
  old_relay.release();
  // The error appears once the failed push has been handled, so any frames it put back would be in
  // the queue by now. Frame 5 then follows, and a stray 1 or 2 would show up in the new relay's
  // list.
  ASSERT_TRUE(eventually([&] { return last_error(*s.state) == "推送被中继拒绝：HTTP 500 Internal Server Error"; }));
  emit(*s.state, 5);
  ASSERT_TRUE(new_relay.wait_for([&] { return pushed_numbers(new_relay).size() >= 3; }));
  EXPECT_EQ(pushed_numbers(new_relay), (std::vector<int>{3, 4, 5}));
  EXPECT_TRUE(old_relay.pushed().empty());
}

TEST(PushLoop, ARelayRestartedOnItsPortGetsEveryFrameOnceInOrder) {
  FakeRelay relay(test::kMarkerToken);
  Wired s;
  s.point_at(relay);
  auto loop = push_loop(*s.state);
  for (int i = 0; i < 5; ++i) emit(*s.state, i);
  ASSERT_TRUE(relay.wait_for([&] { return relay.pushed().size() == 5; }));
  relay.stop();
  for (int i = 5; i < 10; ++i) emit(*s.state, i);
  // Waiting for the failure makes sure that a push was tried while the relay was down. Its frames
  // must go back in front of 10 to 14, which are queued next, or the final list would be out of
  // order.
  ASSERT_TRUE(eventually([&] { return last_error(*s.state).starts_with("推送失败："); }));
  for (int i = 10; i < 15; ++i) emit(*s.state, i);
  relay.start();
  ASSERT_TRUE(relay.wait_for([&] { return relay.pushed().size() >= 15; }));
  std::vector<int> expected;
  for (int i = 0; i < 15; ++i) expected.push_back(i);
  EXPECT_EQ(pushed_numbers(relay), expected);
}

TEST(PushLoop, AStoredPlainHttpRelayElsewhereKeepsBothLoopsIdle) {
  Wired s;
  // The file is written by hand because remote_config_set would refuse this address. A new state
  // is made afterwards, since the one in Wired was built before the file existed.
  test::write_file(s.fx.files.file, R"({"enabled": true, "relay": "http://example.com", "token": "t"})");
  auto state = s.fx.state();
  emit(*state, 1);
  auto push = push_loop(*state);
  auto pull = pull_loop(*state, s.fx.files);
  ASSERT_TRUE(eventually([&] {
    return last_error(*state) == "中继地址必须用 https://（只有本机地址可以用 http://）" &&
           relay_status(state.get(), s.fx.files).queued == 0;
  }));
  EXPECT_FALSE(state->online.load());
}

std::vector<Json> pull_bodies(const FakeRelay& r) {
  std::vector<Json> out;
  for (const auto& seen : r.seen())
    if (seen.path == "/pull") out.push_back(Json::parse(seen.body));
  return out;
}

TEST(PullLoop, OnlyAWholeUnsignedCursorIsTakenAndAnyJsonAnswerIsOnline) {
  FakeRelay relay(test::kMarkerToken);
  // The first answer moves the cursor to 5 and none of the others may change it: negative,
  // fractional, a string, missing, one above the largest 64-bit value, or no object at all. In the
  // last one frames is an object and not an array, so its command must not run, which the absence
  // of replies confirms.
  const char* answers[] = {R"({"cursor":5,"frames":[]})", R"({"cursor":-1})", R"({"cursor":1.5})",
                           R"({"cursor":"6"})",           "{}",               R"({"cursor":18446744073709551616})",
                           "[]",                          "null",             R"({"frames":{"id":"x","cmd":"remote_status"}})"};
  for (const char* a : answers) relay.script("/pull", {200, a, false});
  Wired s;
  s.point_at(relay);
  set_relay_error(*s.state, "old");
  auto loop = pull_loop(*s.state, s.fx.files);
  // One pull more than the scripted answers, ten for nine, is needed because the cursor left by an
  // answer shows only in the request after it.
  ASSERT_TRUE(relay.wait_for([&] { return relay.count("/pull") == std::size(answers) + 1; }));
  const auto bodies = pull_bodies(relay);
  EXPECT_EQ(bodies.front(), Json::parse(R"({"cursor":0})"));
  for (size_t i = 1; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], Json::parse(R"({"cursor":5})")) << i;
  EXPECT_EQ(s.state->cursor.load(), 5u);
  EXPECT_TRUE(s.state->online.load());
  EXPECT_GT(s.state->last_ok_ms.load(), 0u);
  // The old error was set before the loop began, so good pulls clear it, unlike good pushes.
  EXPECT_EQ(last_error(*s.state), "");
  EXPECT_EQ(relay.count("/reply"), 0u);
}

TEST(PullLoop, FailedPullsNameTheirCauseAndGoOffline) {
  struct Case {
    int status;
    const char* body;
    const char* error;  // prefix
  };
  const Case cases[] = {
      {401, "{}", "中继拒绝了电脑端令牌（401/403）"},
      {403, "{}", "中继拒绝了电脑端令牌（401/403）"},
      {404, "{}", "中继返回 HTTP 404"},
      {200, "not json", "中继回的不是 JSON："},
  };
  for (const Case& c : cases) {
    FakeRelay relay(test::kMarkerToken);
    FakeRelay::Scripted answer;
    answer.status = c.status;
    answer.body = c.body;
    relay.script("/pull", answer);
    Wired s;
    s.point_at(relay);
    s.state->online = true;
    auto loop = pull_loop(*s.state, s.fx.files);
    // The second pull starts only after the first answer has been dealt with, so the state can be
    // checked from here on.
    ASSERT_TRUE(relay.wait_for([&] { return relay.count("/pull") == 2; }));
    const std::string error = c.error;
    EXPECT_TRUE(last_error(*s.state).starts_with(error)) << last_error(*s.state);
    // A prefix that ends in a colon promises a detail after it, so the stored text must be longer
    // than the prefix.
    if (error.ends_with("：")) {
      EXPECT_GT(last_error(*s.state).size(), error.size());
    }
    EXPECT_FALSE(s.state->online.load()) << error;
  }
}

TEST(PullLoop, APullHeldPastTheLimitGoesOfflineKeepingTheLastError) {
  FakeRelay relay(test::kMarkerToken);
  Wired s;
  s.point_at(relay);
  s.state->online = true;
  set_relay_error(*s.state, "kept");
  RelayTiming t = test::fast_timing();
  // Nothing is scripted, so the relay holds the pull and the limit of 300 ms ends it. The arrival
  // of a second pull shows that the loop gave up on the first and carried on.
  t.pull_total_ms = 300;
  auto loop = pull_loop(*s.state, s.fx.files, t);
  ASSERT_TRUE(relay.wait_for([&] { return relay.count("/pull") >= 2; }));
  EXPECT_FALSE(s.state->online.load());
  EXPECT_EQ(last_error(*s.state), "kept");
}

TEST(PullLoop, ASaveAbandonsAHeldPullAndTheNextStartsFromCursorZero) {
  FakeRelay relay(test::kMarkerToken);
  relay.script("/pull", {200, R"({"cursor":3})", false});
  Wired s;
  s.point_at(relay);
  RelayTiming t = test::fast_timing();
  t.pull_fail_pause_ms = 600'000;  // a pause here would stall the test: the next pull must go at once
  auto loop = pull_loop(*s.state, s.fx.files, t);
  ASSERT_TRUE(relay.wait_for([&] { return relay.count("/pull") == 2; }));  // the second one is held
  // The same relay and token are saved again. Even without a real change the save abandons the
  // held pull and sets the cursor from 3 back to 0.
  s.point_at(relay);
  ASSERT_TRUE(relay.wait_for([&] { return relay.count("/pull") == 3; }));
  const auto bodies = pull_bodies(relay);
  EXPECT_EQ(bodies[1]["cursor"], 3);
  EXPECT_EQ(bodies[2]["cursor"], 0);
}

// The save lands while the relay is already answering the held pull: the answer arrives before the
// loop sees the save, and its frames, meant for the configuration before it, must not run.
TEST(PullLoop, ASaveWhileTheAnswerArrivesVoidsItsFrames) {
  FakeRelay relay(test::kMarkerToken);
  Wired s;
  s.point_at(relay);
  relay.queue_frame({{"id", "1"}, {"cmd", "remote_status"}});
  auto pulls = std::make_shared<std::atomic<int>>(0);
  relay.on_request([&s, &relay, pulls](const std::string& path) {
    // The count limits the save to the first pull. Saving on each one would void each answer, and
    // the command would never run.
    if (path == "/pull" && pulls->fetch_add(1) == 0) s.point_at(relay);
  });
  auto loop = pull_loop(*s.state, s.fx.files);
  ASSERT_TRUE(relay.wait_for([&] { return relay.count("/pull") == 3; }));  // the third waits for a frame
  // The frame is delivered twice: the first answer is void, and the second pull asks from cursor 0
  // again. One reply shows that the command ran once, and the third pull moves on to cursor 1.
  ASSERT_EQ(relay.replies().size(), 1u);
  EXPECT_EQ(relay.replies()[0]["id"], "1");
  const auto bodies = pull_bodies(relay);
  EXPECT_EQ(bodies[0]["cursor"], 0);
  EXPECT_EQ(bodies[1]["cursor"], 0);
  EXPECT_EQ(bodies[2]["cursor"], 1);
}

TEST(PullLoop, EachReplyIsPostedBeforeTheNextCommandRunsAndNeverAgain) {
  FakeRelay relay(test::kMarkerToken);
  Wired s;
  relay.script("/reply", {500, "{}", false});
  RelayState* state = s.state.get();
  // The hook marks the state whenever a reply arrives. The second command reports last_error, so
  // it can contain this text only if the first reply was posted before that command ran.
  relay.on_request([state](const std::string& path) {
    if (path == "/reply") set_relay_error(*state, "seen reply");
  });
  relay.queue_frame({{"id", "1"}, {"cmd", "remote_status"}});
  relay.queue_frame({{"id", "2"}, {"cmd", "remote_status"}});
  // A frame that is not an object still gets a reply, with an empty id and an error, so the sender
  // is not left waiting.
  relay.queue_frame(Json::array());
  s.point_at(relay);
  auto loop = pull_loop(*s.state, s.fx.files);
  ASSERT_TRUE(relay.wait_for([&] { return relay.count("/reply") == 3; }));
  const auto replies = relay.replies();  // the first was refused: only the others are kept
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["id"], "2");
  EXPECT_EQ(replies[0]["data"]["last_error"], "seen reply");  // the first reply went out before this ran
  EXPECT_EQ(replies[1], Json::parse(R"({"err":"这条命令没有开放给手机：","id":"","kind":"reply","ok":false})"));
  relay.queue_frame({{"id", "3"}, {"cmd", "nope"}});
  // Four posts in all: three for the first frames and one for the unknown command. Had the refused
  // reply been sent again, the count would be higher.
  ASSERT_TRUE(relay.wait_for([&] { return relay.count("/reply") == 4; }));
  EXPECT_TRUE(s.state->online.load());
  for (const auto& seen : relay.seen()) {
    if (seen.path == "/reply") {
      EXPECT_EQ(seen.authorization, std::string("Bearer ") + test::kMarkerToken);
    }
  }
}

TEST(PullLoop, ATokenOfSpacesOrRemoteModeOffKeepsItIdle) {
  FakeRelay relay(test::kMarkerToken);
  Wired s;
  test::write_file(s.fx.files.file, "{\"enabled\": true, \"relay\": \"" + relay.base_url() + "\", \"token\": \"  \"}");
  auto state = s.fx.state();
  state->online = true;
  auto loop = pull_loop(*state, s.fx.files);
  auto push = push_loop(*state);
  emit(*state, 1);
  // The emptied queue shows that the push loop has run and dropped the frame, which gives the
  // check for no requests its meaning. The idle pull loop leaves online as it found it.
  ASSERT_TRUE(eventually([&] { return relay_status(state.get(), s.fx.files).queued == 0; }));
  EXPECT_EQ(relay.seen().size(), 0u);
  EXPECT_TRUE(state->online.load());
}

TEST(RelayAuth, ATokenThatIsNoHeaderValueFailsWithoutShowingIt) {
  FakeRelay relay("x");
  http::Client client;
  http::Request req = http::Request::post(relay.base_url() + "/push");
  // A line break cannot be part of a header value, so the request fails before anything reaches
  // the relay. The error text must not quote the value, because such texts end up in the status
  // shown to the user.
  relay_request_auth(req, std::string("bad\ntoken-") + test::kMarkerToken);
  auto r = client.send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find(test::kMarkerToken), std::string::npos);
  EXPECT_EQ(relay.seen().size(), 0u);
}

}  // namespace
}  // namespace velmo
