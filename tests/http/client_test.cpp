/*
 * Drives the HTTP client against a local server that plays scripted answers and records what it
 * was sent. A test queues its answers first, then calls send, which collects the body, or stream,
 * which hands it to a callback, and finally checks the result and the recorded requests. A failure
 * before the response head makes the call itself fail; one after it leaves a valid status with
 * body_error set. Time limits, the stop flag and broken connections all follow that split.
 */
#include "http/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "fakes/http_fixture.h"
#include "http/session_client.h"
#include "support/test_env.h"

namespace velmo::http {
namespace {

using fakes::HttpFixture;
using fakes::ScriptedResponse;

TEST(HttpClient, SendsHeadersAndJsonBodyAndReadsTheAnswer) {
  HttpFixture server;
  server.enqueue(ScriptedResponse::text(201, "{\"ok\":true}", "application/json").header("X-Reply", "yes"));
  Client client;
  auto r = client.send(Request::post(server.url("/v1/things?q=1"))
                           .header("x-api-key", "密钥-ä")
                           .header("authorization", "Bearer k")
                           .json(Json{{"b", 2}, {"a", "中文"}}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  // Response headers are looked up without regard to case: it was sent as X-Reply.
  EXPECT_EQ(r->header("x-reply"), "yes");
  EXPECT_EQ(r->header("Content-Type"), "application/json");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The recorded path leaves out the query, while target is the request line's full form.
  EXPECT_EQ(reqs[0].path, "/v1/things");
  EXPECT_EQ(reqs[0].target, "/v1/things?q=1");
  EXPECT_EQ(reqs[0].header("x-api-key"), "密钥-ä");  // bytes above 0x7F go out unchanged
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // The members were given as b, a but go out as a, b, because Json keeps object keys sorted. The
  // Chinese text is sent as UTF-8, not as escapes.
  EXPECT_EQ(reqs[0].body, "{\"a\":\"中文\",\"b\":2}");
  // With an Expect header a client may hold back the body until the server sends an interim
  // answer, which would delay each POST.
  EXPECT_EQ(reqs[0].header_count("expect"), 0u);
}

TEST(HttpClient, MalformedRequestsFailBeforeAnyByteIsSent) {
  HttpFixture server;
  struct Row {
    std::string url, name, value;
  };
  // A line break or NUL in a value would corrupt the header block, so the request is refused
  // instead of being cleaned up. The NUL row needs its explicit length, or the string would end at
  // "sk". The URL rows cover schemes other than HTTP, a missing scheme and an empty URL.
  const Row rows[] = {
      {server.url("/a"), "x-api-key", "sk-abc\ndef"},
      {server.url("/a"), "x-api-key", "sk-abc\r"},
      {server.url("/a"), "x-api-key", std::string("sk\0x", 4)},
      {server.url("/a"), "x-api-key", "sk\x7f"},
      {server.url("/a"), "bad name", "v"},
      {server.url("/a"), "", "v"},
      {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/a", "a", "b"},
      {"file:///etc/passwd", "a", "b"},
      {"127.0.0.1:" + std::to_string(server.port()) + "/a", "a", "b"},  // no scheme guessing
      {"", "a", "b"},
  };
  Client client;
  for (const auto& row : rows) {
    auto r = client.send(Request::post(row.url).header(row.name, row.value).json(Json::object()));
    ASSERT_FALSE(r.has_value()) << row.url << " " << row.name;
    // The build flag marks a request that was wrong from the start, so a caller can tell it from a
    // connect failure or a timeout, where trying again might help.
    EXPECT_TRUE(r.error().build) << r.error().message;
    EXPECT_FALSE(r.error().connect);
    EXPECT_FALSE(r.error().timeout);
    // Header values can hold keys, and error messages may end up in logs.
    EXPECT_EQ(r.error().message.find("sk"), std::string::npos) << "a header value is never quoted";
  }
  // Checked once after the loop, so it covers all the rows together.
  EXPECT_EQ(server.request_count(), 0u);

  // A tab inside a value is allowed.
  server.enqueue(ScriptedResponse::text(200, "ok"));
  auto ok = client.send(Request::get(server.url("/t")).header("x-v", "a\tb"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
}

TEST(HttpClient, DoesNotFollowRedirects) {
  HttpFixture server;
  // The target is on the same server, so a followed redirect would show up as a second request.
  server.enqueue(ScriptedResponse::text(302, "moved").header("Location", server.url("/elsewhere")));
  Client client;
  auto r = client.send(Request::get(server.url("/start")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved");
  server.wait_for_requests(1);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, StreamsChunksInOrderAndStopsWhenTheCallerSaysSo) {
  HttpFixture server;
  server.enqueue(ScriptedResponse::with_status(200).send("ab").pause(5).send("中").pause(5).send("cd"));
  server.enqueue(ScriptedResponse::with_status(200).send("first").pause(5).send("second").stall());
  Client client;
  std::string got;
  // Chunk borders are not promised to match the server's sends, so the callback joins the pieces
  // and only the whole is compared. Returning true asks for more.
  auto r = client.stream(Request::get(server.url("/s")), [&](std::string_view c) {
    got += c;
    return true;
  });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(got, "ab中cd");
  // A streamed body goes to the callback alone and is not collected a second time in the result.
  EXPECT_TRUE(r->body.empty());
  EXPECT_FALSE(r->body_error);

  // Ending early: the stall behind "second" is never waited for.
  got.clear();
  auto early = client.stream(Request::get(server.url("/s")), [&](std::string_view c) {
    got += c;
    // The search runs over everything received so far, since "second" could arrive split between
    // two chunks. Returning false ends the stream, which is reported as ended_by_caller and not as
    // an error.
    return got.find("second") == std::string::npos;
  });
  ASSERT_TRUE(early.has_value());
  EXPECT_TRUE(early->ended_by_caller);
  EXPECT_FALSE(early->body_error);
  EXPECT_EQ(got, "firstsecond");
}

TEST(HttpClient, ErrorAnswersAreReadWholeAndCapped) {
  HttpFixture server;
  server.enqueue(ScriptedResponse::text(529, "{\"error\":\"overloaded\"}", "application/json"));
  // 6000 bytes against a cap of 4096: the limit is reached 1096 bytes into the second piece.
  // Hitting it sets body_truncated, and the answer still counts as received.
  server.enqueue(ScriptedResponse::with_status(500).send(std::string(3000, 'x')).send(std::string(3000, 'y')));
  ClientOptions opts;
  opts.max_error_body_bytes = 4096;
  Client client(opts);
  bool called = false;
  auto on_chunk = [&](std::string_view) {
    called = true;
    return true;
  };
  // A status outside 2xx is still a successful call. Its body is put in the result, where the
  // caller can read the error text, and not passed to the callback.
  auto r = client.stream(Request::post(server.url("/m")).json(Json::object()), on_chunk);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 529);
  EXPECT_EQ(r->body, "{\"error\":\"overloaded\"}");
  EXPECT_FALSE(called) << "only 2xx bodies are streamed";

  auto big = client.stream(Request::post(server.url("/m")).json(Json::object()), on_chunk);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->status, 500);
  EXPECT_EQ(big->body.size(), 4096u);
  EXPECT_TRUE(big->body_truncated);
  EXPECT_FALSE(big->body_error);
}

TEST(HttpClient, EachTimeLimitIsNamedWhenItRunsOut) {
  HttpFixture server;
  Client client;
  // The limit under test is short; the ones before it are long, so a slow machine cannot trip them.
  const Limits limits{.head_ms = 150, .first_byte_ms = 150, .idle_ms = 150};
  const Limits after_head{.head_ms = 10000, .first_byte_ms = 150, .idle_ms = 150};
  const Limits after_first{.head_ms = 10000, .first_byte_ms = 10000, .idle_ms = 150};
  auto ignore = [](std::string_view) { return true; };

  // No head at all: the request fails.
  server.enqueue([] {
    // stall_head is set as a plain field, so a small lambda builds the answer in place.
    auto r = ScriptedResponse::with_status(200);
    r.stall_head = true;
    return r;
  }());
  // The head never arrives, so there is no status to return and the call fails, naming both the
  // limit and its length.
  auto head = client.stream(Request::get(server.url("/h")), ignore, limits);
  ASSERT_FALSE(head.has_value());
  EXPECT_TRUE(head.error().timeout);
  EXPECT_FALSE(head.error().connect);
  EXPECT_EQ(head.error().limit, Limit::head);
  EXPECT_EQ(head.error().limit_ms, 150);

  // A head but no body byte.
  server.enqueue(ScriptedResponse::with_status(200).stall());
  // The head has arrived here, so the same kind of timeout moves into body_error and the status
  // stays available.
  auto first = client.stream(Request::get(server.url("/f")), ignore, after_head);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->body_error);
  EXPECT_TRUE(first->body_error->timeout);
  EXPECT_EQ(first->body_error->limit, Limit::first_byte);

  // Some bytes, then silence.
  server.enqueue(ScriptedResponse::with_status(200).send("data").stall());
  std::string got;
  // Once the first bytes are in, the idle limit takes over from first_byte. What came before the
  // silence has already been delivered to the callback.
  auto idle = client.stream(Request::get(server.url("/i")), [&](std::string_view c) {
    got += c;
    return true;
  }, after_first);
  ASSERT_TRUE(idle.has_value());
  ASSERT_TRUE(idle->body_error);
  EXPECT_EQ(idle->body_error->limit, Limit::idle);
  EXPECT_EQ(got, "data");

  // A slow trickle never trips the idle limit, but the total limit ends it.
  auto trickle = ScriptedResponse::with_status(200);
  // 200 pauses of 50 ms make about 10 seconds. Each is far below the idle limit of 5000 ms, but
  // together they run well past the total of 1500 ms.
  for (int i = 0; i < 200; ++i) trickle.send("a").pause(50);
  server.enqueue(trickle);
  auto total = client.send(Request::get(server.url("/t")), Limits{.total_ms = 1500, .idle_ms = 5000});
  ASSERT_TRUE(total.has_value());
  ASSERT_TRUE(total->body_error);
  EXPECT_TRUE(total->body_error->timeout);
  EXPECT_EQ(total->body_error->limit, Limit::total);
}

TEST(HttpClient, StopFlagEndsEveryWait) {
  HttpFixture server;
  Client client(session_client_options());  // limits of minutes: only the stop flag can end these waits
  auto stall_head = ScriptedResponse::with_status(200);
  stall_head.stall_head = true;
  const ScriptedResponse scripts[] = {stall_head, ScriptedResponse::with_status(200).stall(),
                                      ScriptedResponse::with_status(200).send("x").stall()};
  // Counts requests over all rounds, because the server's own count keeps growing: round two has
  // to wait for the second request, not the first.
  size_t n = 0;
  for (const auto& script : scripts) {
    server.enqueue(script);
    // A fresh flag for each round; one left set would stop the next request before it reached the
    // stall.
    std::atomic<bool> stop{false};
    // The flag is raised only once the server has the request, so the client is stopped during a
    // wait and not before it has sent anything.
    std::thread setter([&] {
      server.wait_for_requests(++n);
      stop = true;
    });
    auto r = client.stream(Request::get(server.url("/stall")), [](std::string_view) { return true; }, {}, &stop);
    // Joined before n is read below, and before the stop flag goes out of scope while the thread
    // could still write to it.
    setter.join();
    // Either form is accepted: the stop may come before the head has been read, even for a script
    // that sends one. In both cases stopped must be set.
    if (r.has_value()) {
      ASSERT_TRUE(r->body_error) << n;
      EXPECT_TRUE(r->body_error->stopped);
    } else {
      EXPECT_TRUE(r.error().stopped) << n;
    }
  }
}

TEST(HttpClient, RefusedConnectionIsAConnectFailure) {
  int port = 0;
  {
    // The fixture lives only in this block. Afterwards its port number is known but the server is
    // gone, so connecting is refused.
    HttpFixture gone;
    port = gone.port();
  }
  Client client;
  auto r = client.send(Request::get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().connect) << r.error().message;
  EXPECT_FALSE(r.error().timeout);
  EXPECT_FALSE(r.error().message.empty());
}

TEST(HttpClient, AbruptCloseMidBodyIsABodyError) {
  HttpFixture server;
  // Both scripts close before the body is complete; the second still has "never" to send. A short
  // body must not pass for a whole one, and since the head was read, the failure belongs in
  // body_error.
  server.enqueue(ScriptedResponse::with_status(200).send("partial").close());
  server.enqueue(ScriptedResponse::with_status(200).length_body().send("12345").close().send("never"));
  Client client;
  for (int i = 0; i < 2; ++i) {
    std::string got;
    auto r = client.stream(Request::get(server.url("/c")), [&](std::string_view c) {
      got += c;
      return true;
    });
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_TRUE(r->body_error) << i;
    EXPECT_FALSE(r->body_error->connect);
    EXPECT_FALSE(r->body_error->timeout);
    EXPECT_FALSE(r->body_error->message.empty());
  }
}

TEST(HttpClient, PoolsConnectionsAndServesManyThreads) {
  HttpFixture server;
  // The fallback answers requests that have no queued script, which suits a test where many
  // threads send in no fixed order.
  server.set_fallback(ScriptedResponse::text(200, "pong"));
  auto client = session_http_client();
  ASSERT_TRUE(client->send(Request::get(server.url("/1"))).has_value());
  ASSERT_TRUE(client->send(Request::get(server.url("/2"))).has_value());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The client's port identifies the connection, so equal ports mean that the second request
  // opened no new one.
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port) << "the second request reuses the connection";

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Eight threads with five requests each share one client. They count good answers in an
      // atomic, and the total is checked after the joins: anything below 40 means a failed or
      // mixed-up answer.
      for (int i = 0; i < 5; ++i) {
        auto r = client->send(Request::post(server.url("/p")).json(Json{{"i", i}}));
        if (r && r->status == 200 && r->body == "pong") ++ok;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
}

TEST(HttpClient, TakesProxiesFromTheEnvironment) {
  // The variable is set in a child process, so the other tests never send through this proxy. It
  // is set before the client is made.
  const std::string seen = velmo::test::run_in_child([] {
    HttpFixture proxy;
    proxy.set_fallback(ScriptedResponse::text(200, "via proxy"));
    ::setenv("http_proxy", proxy.base_url().c_str(), 1);
    Client client;
    // Names under .invalid never resolve, so an answer can only have come through the proxy. A
    // proxy is sent the full URL as the target, and that is what the final comparison expects.
    auto r = client.send(Request::get("http://model.invalid/v1/models"));
    if (!r) return "error: " + r.error().message;
    auto reqs = proxy.requests();
    return r->body + " " + (reqs.empty() ? std::string("-") : reqs[0].target);
  });
  EXPECT_EQ(seen, "via proxy http://model.invalid/v1/models");
}

}  // namespace
}  // namespace velmo::http
