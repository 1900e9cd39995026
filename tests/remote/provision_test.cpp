/*
 * Runs provisioning against a scripted HTTP service and checks what it returns, stores and leaves
 * alone. On success the room's relay and token go into the configuration, and the relay loops are
 * then started on the same state to show that the stored values work. Every failure case has to
 * leave no configuration file and an unchanged generation. A marker token makes it possible to
 * search files, errors and printed output for a leak.
 */
#include <gtest/gtest.h>

#include "core/build_info.h"
#include "fakes/fake_relay.h"
#include "fakes/http_fixture.h"
#include "remote/provision.h"
#include "remote_test_support.h"

namespace velmo {
namespace {

using fakes::HttpFixture;
using fakes::ScriptedResponse;

Json room_answer(const std::string& relay) {
  return Json{{"relay", relay}, {"deskToken", test::kMarkerToken}, {"phoneUrl", "https://phone.example/r/1"},
              {"room", {{"id", "r1"}}}};
}

TEST(Provision, StoresTheRoomAndTheLoopsGoOnline) {
  fakes::FakeRelay relay(test::kMarkerToken);
  HttpFixture service;
  // The relay address ends in a slash on purpose: it is stored as given, as the returned status
  // shows, and the loops must still reach the relay with it.
  service.enqueue(ScriptedResponse::text(200, room_answer(relay.base_url() + "/").dump(), "application/json"));
  test::RemoteFixture fx;
  auto state = fx.state();
  // Both streams are captured before the first call, so that output of provisioning and of the
  // loops is searched for the token.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = remote_provision(ServiceEndpoint{service.base_url(), true}, state.get(), fx.files);
  ASSERT_TRUE(r) << r.error();
  // The status is taken before any loop has run, hence offline and last_ok_ms 0. The service's
  // deskToken is not handed on.
  EXPECT_EQ(r->dump(),
            R"({"ok":true,"phoneUrl":"https://phone.example/r/1","room":{"id":"r1"},"status":{"cursor":0,)"
            R"("enabled":true,"has_token":true,"last_error":"","last_ok_ms":0,"online":false,"queued":0,"relay":")" +
                relay.base_url() + R"(/"}})");
  const auto req = service.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/relay/provision");
  EXPECT_EQ(req.json(), (Json{{"client", "velmo"}, {"version", app_version()}}));
  // The token can be read back through the secret box, yet its plain text does not occur in the
  // file.
  EXPECT_EQ(load_remote_config(fx.files).token, test::kMarkerToken);
  EXPECT_EQ(fx.file_text().find(test::kMarkerToken), std::string::npos);

  RelayLoops loops;
  // remote_status needs no agent host, so a null one is enough here.
  loops.start(PhoneHost{nullptr, state.get(), fx.files}, state, test::fast_timing());
  relay.queue_frame({{"id", "1"}, {"cmd", "remote_status"}});
  ASSERT_TRUE(relay.wait_for([&] { return relay.replies().size() == 1; }));
  EXPECT_EQ(relay.replies()[0]["data"]["online"], true);
  // The loops are stopped before the output is collected, so that what they print while running is
  // part of the search.
  loops.stop();
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find(test::kMarkerToken), std::string::npos);
}

TEST(Provision, FailuresStoreNothing) {
  // The error quotes the first 160 bytes of the body, here 100 "a" and 60 "x"; the rest of the
  // text lies beyond the cut.
  const std::string long_body = std::string(100, 'a') + std::string(200, 'x') + "中文";
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::string error;  // exact, or a prefix when it ends with "："
    int64_t total_ms = kProvisionTotalMs;
  };
  ScriptedResponse hang = ScriptedResponse::with_status(200);
  // The service accepts the request but holds back the head of its answer, so the call can end
  // only by its time limit.
  hang.stall_head = true;
  std::vector<Case> cases;
  auto add = [&](const char* name, ScriptedResponse answer, std::string error, int64_t total_ms = kProvisionTotalMs) {
    Case c;
    c.name = name;
    c.answer = std::move(answer);
    c.error = std::move(error);
    c.total_ms = total_ms;
    cases.push_back(std::move(c));
  };
  add("no http or https relay", ScriptedResponse::text(200, room_answer("ftp://x").dump()),
      "中继地址要以 http:// 或 https:// 开头");
  add("plain http elsewhere", ScriptedResponse::text(200, room_answer("http://relay.example").dump()),
      "中继地址必须用 https://（只有本机地址可以用 http://）");
  add("refused", ScriptedResponse::text(500, long_body), "服务端回了 HTTP 500：" + long_body.substr(0, 160));
  add("not JSON", ScriptedResponse::text(200, "<html>"), "返回解析失败：");
  add("no token", ScriptedResponse::text(200, R"({"relay":"https://r"})"), "服务端没给出房间信息");
  add("token not a text", ScriptedResponse::text(200, R"({"relay":"https://r","deskToken":5})"), "服务端没给出房间信息");
  add("no object", ScriptedResponse::text(200, "[]"), "服务端没给出房间信息");
  // Only the stalled answer is meant to run out of time, so only it gets a short limit; every other
  // case has the whole limit to be answered, however busy the machine.
  add("hang", hang, "连不上服务端：", 200);
  for (const Case& c : cases) {
    HttpFixture service;
    service.enqueue(c.answer);
    test::RemoteFixture fx;
    auto state = fx.state();
    auto r = remote_provision(ServiceEndpoint{service.base_url(), true}, state.get(), fx.files, c.total_ms);
    ASSERT_FALSE(r) << c.name;
    // A prefix must be followed by some detail, so an error that stops at the colon fails.
    if (c.error.ends_with("："))
      EXPECT_TRUE(r.error().starts_with(c.error) && r.error().size() > c.error.size()) << c.name << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(r.error().find(test::kMarkerToken), std::string::npos) << c.name;
    EXPECT_FALSE(std::filesystem::exists(fx.files.file)) << c.name;
    // A new state has generation 1, and staying there shows that no configuration was applied.
    EXPECT_EQ(state->config_generation.load(), 1u) << c.name;
    service.stop();
  }
}

TEST(Provision, OnlyTheServicesOwnEndpointIsAsked) {
  test::RemoteFixture fx;
  // No state is passed, so the call has to fail before it would store a room.
  auto r = remote_provision(ServiceEndpoint{"http://relay.example", false}, nullptr, fx.files);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("连不上服务端：")) << r.error();
}

}  // namespace
}  // namespace velmo
