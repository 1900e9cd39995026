// The browser test host over real HTTP on 127.0.0.1: the command exchange with its exact texts, the
// event streams, the served page and the refusals.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "app/commands/settings_commands.h"
#include "test_host.h"

namespace velmo::testhost {
namespace {

using namespace std::chrono_literals;

// Starts a TestHost on a free loopback port for each test and talks to it with a real HTTP client.
// A command posted to `/__ipc` is queued for the host's dispatcher thread, and the request blocks
// until the answer is settled; events emitted on `app.events` are fanned out to every open
// `/__events` stream. `host` is declared after `pool` and `app`, so it is destroyed before the
// objects it refers to. The later tests swap the command table for a small local one, to cover
// commands that end the process and slow ones that overlap.
class TestHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions opts;
    // A short interval makes an idle stream send something soon, which the stream tests need both
    // to see that it is connected and to let it finish.
    opts.ping_interval = 100ms;
    host = std::make_unique<TestHost>(app, opts);
    auto bound = host->start(0);
    ASSERT_TRUE(bound) << bound.error();
    port = *bound;
  }
  // Stops the host while `app` and the test's data still exist. Stopping takes effect once, so the
  // destructor's second call does nothing.
  void TearDown() override { host->stop(); }

  // Each caller gets its own client, so calls from several threads do not queue behind one another
  // on a shared connection.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    return c;
  }
  // POST /__ipc with a JSON body; answers "status body".
  std::pair<int, std::string> ipc(const std::string& body) {
    auto c = client();
    auto r = c.Post("/__ipc", body, "application/json");
    // Status 0 marks a transport failure, which no real HTTP status can be confused with.
    if (!r) return {0, "no response"};
    return {r->status, r->body};
  }

  TaskPool pool{kMinTaskThreads};
  App app{pool};
  std::unique_ptr<TestHost> host;
  uint16_t port = 0;
};

TEST_F(TestHostTest, AnswersCarryTheDispatchersValueVerbatim) {
  auto [status, body] = ipc(R"({"cmd":"build_flavor","args":{}})");
  EXPECT_EQ(status, 200);
  // The expected value comes from calling the command directly, so the test holds for any build
  // flavor and checks only that the host wraps the text without changing it.
  auto flavor = build_flavor_command();
  ASSERT_TRUE(flavor);
  EXPECT_EQ(body, R"({"ok":true,"value":)" + flavor->dump() + "}");

  // "args" left out means {}; a command answering nothing answers null.
  std::tie(status, body) = ipc(R"({"cmd":"load_settings"})");
  EXPECT_EQ(body, R"({"ok":true,"value":null})");
}

TEST_F(TestHostTest, FailuresCarryTheExactTexts) {
  // A command that fails still answers HTTP 200, with the failure in the body. Names are matched
  // case-sensitively, and an `args` array is treated like an object that lacks the key.
  struct Case {
    const char* body;
    const char* answer;
  } cases[] = {
      {R"({"cmd":"nope","args":{}})", R"({"ok":false,"error":"Command nope not found"})"},
      {R"({"cmd":"Build_flavor"})", R"({"ok":false,"error":"Command Build_flavor not found"})"},
      {R"({"cmd":"emoji_set","args":{}})",
       R"({"ok":false,"error":"invalid args `slot` for command `emoji_set`: command emoji_set missing required key slot"})"},
      {R"({"cmd":"emoji_set","args":[1,2]})",
       R"({"ok":false,"error":"invalid args `slot` for command `emoji_set`: command emoji_set missing required key slot"})"},
      {R"({"cmd":"open_external","args":{"url":5}})",
       R"({"ok":false,"error":"invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string"})"},
  };
  for (const auto& c : cases) {
    auto [status, body] = ipc(c.body);
    EXPECT_EQ(status, 200) << c.body;
    EXPECT_EQ(body, c.answer) << c.body;
  }
  // A Chinese failure text of a command body arrives unchanged.
  auto [status, body] = ipc(R"({"cmd":"emoji_set","args":{"slot":"boot","builtin":null,"data":"data:image/gif;base64,AAAA"}})");
  auto parsed = Json::parse(body);
  EXPECT_EQ(parsed["ok"], false);
  EXPECT_EQ(parsed["error"].get<std::string>().find("image/gif") != std::string::npos, true) << body;
}

TEST_F(TestHostTest, RawBytesPayloads) {
  auto c = client();
  // With `cmd` in the query string the host takes the body as raw bytes and does not parse it as
  // JSON. A command that needs a named argument must then refuse, while one that reads no
  // arguments, as below, still works.
  auto r = c.Post("/__ipc?cmd=open_external", std::string("\x01\x02", 2), "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            R"({"ok":false,"error":"invalid args `url` for command `open_external`: command open_external expected a value for key url but the IPC call used a bytes payload"})");
  r = c.Post("/__ipc?cmd=build_flavor", std::string("\x01", 1), "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.starts_with(R"({"ok":true,"value":{)")) << r->body;
}

TEST_F(TestHostTest, MalformedBodiesAnswer400) {
  // In order: empty, cut off, not an object, `cmd` missing, `cmd` not a string, and text after the
  // object. The host refuses these itself, before a call is queued.
  for (const char* body : {"", "{", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x"} trailing)"}) {
    EXPECT_EQ(ipc(body).first, 400) << body;
  }
}

TEST_F(TestHostTest, ABodyNestedTooDeepAnswers400AndTheHostGoesOn) {
  // 200,000 levels would exhaust the stack of a parser that recursed without a limit. The last
  // call below shows that the process survived both bodies and still serves.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  EXPECT_EQ(ipc(R"({"cmd":"build_flavor","args":)" + deep + "}").first, 400);
  EXPECT_EQ(ipc(deep).first, 400);
  EXPECT_EQ(ipc(R"({"cmd":"build_flavor"})").first, 200);
}

TEST_F(TestHostTest, EveryStreamGetsEveryEventInEmissionOrder) {
  constexpr int kThreads = 4, kEach = 50;
  // Held by pointer because the atomic makes it immovable and the reader thread keeps its address.
  // `text` belongs to that thread until it is joined; only `connected` is read from outside before
  // then.
  struct Stream {
    std::string text;
    std::atomic<bool> connected{false};
    std::thread thread;
  };
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = std::make_unique<Stream>();
    Stream* sp = s.get();
    sp->thread = std::thread([this, sp, &done] {
      auto c = client();
      c.Get("/__events", [&](const char* data, size_t n) {
        sp->text.append(data, n);
        sp->connected = true;  // the first ping proves the stream is registered
        // Returning false ends the request. If the last event arrives before `done` is set, the
        // next ping runs this check again, so the reader still finishes.
        return !done.load() || sp->text.find("event: last\n") == std::string::npos;
      });
    });
    streams.push_back(std::move(s));
  }
  // Events emitted before a stream is attached are not replayed, so emitting must wait until all
  // three are connected.
  for (auto& s : streams)
    while (!s->connected) std::this_thread::sleep_for(10ms);

  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t)
    emitters.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) app.events.emit("tick", Json{{"t", t}, {"i", i}});
    });
  // Joining the emitters first guarantees that "last" follows every tick in every stream.
  for (auto& e : emitters) e.join();
  app.events.emit("last", Json::object());
  done = true;
  for (auto& s : streams) s->thread.join();

  // Only the events, without pings, in the order each stream saw them.
  auto events_of = [](const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = text.find("event: ", pos)) != std::string::npos) {
      const size_t end = text.find("\n\n", pos);
      out.push_back(text.substr(pos, end - pos));
      pos = end;
    }
    return out;
  };
  const auto first = events_of(streams[0]->text);
  // 4 threads with 50 ticks each, plus the closing event, make 201.
  EXPECT_EQ(first.size(), static_cast<size_t>(kThreads * kEach + 1));
  EXPECT_EQ(first.front().substr(0, 18), "event: tick\ndata: ");
  for (auto& s : streams) EXPECT_EQ(events_of(s->text), first);
  EXPECT_NE(streams[0]->text.find(": ping\n\n"), std::string::npos);
  // Each emitter's own events keep its order.
  for (int t = 0; t < kThreads; ++t) {
    // The threads may interleave in any way, but the ticks of one thread must read 0, 1, 2 up to
    // 49; a lost, repeated or swapped tick breaks the count.
    int next = 0;
    for (const auto& e : first) {
      // The 6 skips the length of "data: ", leaving only the JSON payload.
      auto j = Json::parse(e.substr(e.find("data: ") + 6));
      if (e.starts_with("event: tick") && j["t"] == t) {
        EXPECT_EQ(j["i"], next++);
      }
    }
    EXPECT_EQ(next, kEach);
  }
}

TEST_F(TestHostTest, ServesThePageWithTheWindowsHeaders) {
  auto c = client();
  // Folder paths and unknown paths get the start page with 200 instead of a 404.
  for (const char* path : {"/", "/index.html", "/settings/", "/no/such/file"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    const std::string csp = r->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("http://velmopreview.localhost"), std::string::npos) << csp;
    EXPECT_NE(csp.find("'sha256-"), std::string::npos) << csp;
    EXPECT_NE(r->body.find("<html lang=\"zh-CN\">"), std::string::npos) << path;
  }
  // No HEAD route is registered; httplib answers HEAD through the GET handlers and leaves out the
  // body.
  auto head = c.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());

  // A script of the page: its own type, no policy of its own.
  auto page = c.Get("/");
  // The script's full name is read from the page, up to the closing quote, so the test does not
  // depend on the rest of the name.
  const auto at = page->body.find("/assets/index-");
  ASSERT_NE(at, std::string::npos);
  const std::string script = page->body.substr(at, page->body.find('"', at) - at);
  auto js = c.Get(script);
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_TRUE(js->get_header_value("Content-Type").starts_with("text/javascript")) << js->get_header_value("Content-Type");
}

TEST_F(TestHostTest, ThePreviewHostAndForeignPagesReachNoCommand) {
  auto c = client();
  // This Host header alone sends a GET to the preview handler, although the connection goes to the
  // same port.
  httplib::Headers preview = {{"Host", "velmopreview.localhost:" + std::to_string(port)}};
  auto r = c.Get("/index.html", preview);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);  // the preview handler: no such file in the workspace
  EXPECT_TRUE(r->body.starts_with("打不开这个文件（")) << r->body;
  r = c.Post("/__ipc", preview, R"({"cmd":"build_flavor"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  httplib::Headers foreign = {{"Origin", "http://velmopreview.localhost:" + std::to_string(port)}};
  // Here the Host is right and only the Origin is foreign. A browser sends text/plain across
  // origins without a preflight, so the host must refuse the request itself.
  r = c.Post("/__ipc", foreign, R"({"cmd":"build_flavor"})", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // The counterpart: the host's own origin passes, so the refusals above are not caused by the
  // mere presence of an Origin header.
  httplib::Headers own = {{"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  r = c.Post("/__ipc", own, R"({"cmd":"build_flavor"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A small table standing in for commands that end the process, and for slow task commands.
std::atomic<int> g_slow_running{0};
std::atomic<int> g_slow_peak{0};

// `exit` settles every call in flight with "no answer", this one included. A call is settled only
// once, so the null returned afterwards is ignored.
CommandResult end_process(const Args&, App& app) {
  app.shell->exit(0);  // the window would end here; the answer below never reaches the page
  return Json(nullptr);
}
CommandResult echo(const Args& args, App&) {
  auto v = args.value("v");
  if (!v) return std::unexpected(v.error());
  return *v;
}
CommandResult slow(const Args&, App&) {
  const int now = ++g_slow_running;
  int peak = g_slow_peak.load();
  // Raises the peak without a lock. A failed exchange reloads `peak`, so the loop ends once the
  // stored value is at least `now`: with 3 running and a peak of 1 it stores 3, unless another
  // thread has already stored more.
  while (now > peak && !g_slow_peak.compare_exchange_weak(peak, now)) {
  }
  // Long enough for calls sent together to overlap, which is what the peak measures.
  std::this_thread::sleep_for(300ms);
  --g_slow_running;
  return Json("slow");
}
// The rows must stay sorted, which the assertion below checks at compile time. `end_process`
// appears twice to cover both ways of running a command.
constexpr CommandRow kRows[] = {
    {"echo", Runs::now, echo},
    {"end_now", Runs::now, end_process},
    {"end_task", Runs::task, end_process},
    {"slow", Runs::task, slow},
};
static_assert(rows_sorted(kRows));

// Replaces the base set-up completely instead of extending it, because the command table has to be
// in the options when the host is built.
class StandInTableTest : public TestHostTest {
 protected:
  void SetUp() override {
    HostOptions opts;
    opts.ping_interval = 100ms;
    opts.commands = kRows;
    host = std::make_unique<TestHost>(app, opts);
    auto bound = host->start(0);
    ASSERT_TRUE(bound) << bound.error();
    port = *bound;
  }
};

TEST_F(StandInTableTest, ACallThatEndsTheApplicationAnswersNoAnswerAndTheHostGoesOn) {
  for (const char* body : {R"({"cmd":"end_now"})", R"({"cmd":"end_task","args":{}})"}) {
    auto [status, answer] = ipc(body);
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(answer, R"({"ok":false,"error":"no answer"})") << body;
  }
  // A normal call after the two exits shows that the dispatcher still runs. The keys come back as
  // a, b because the JSON object type sorts them.
  auto [status, answer] = ipc(R"({"cmd":"echo","args":{"v":{"b":1,"a":[true,null]}}})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, R"({"ok":true,"value":{"a":[true,null],"b":1}})");
}

TEST_F(StandInTableTest, SixteenEventStreamsAndCallsInFlightAtOnce) {
  // An open stream holds a server thread for as long as it lasts, and a waiting call holds one
  // too, so the host needs 26 threads at once here.
  constexpr int kStreams = 20, kCalls = 6;
  std::atomic<bool> done{false};
  std::vector<std::string> texts(kStreams);
  // Sized once and never resized, since atomics cannot be moved; each reader touches only its own
  // index in both vectors.
  std::vector<std::atomic<bool>> connected(kStreams);
  std::vector<std::thread> readers;
  for (int i = 0; i < kStreams; ++i)
    readers.emplace_back([&, i] {
      auto c = client();
      c.Get("/__events", [&](const char* data, size_t n) {
        texts[i].append(data, n);
        connected[i] = true;
        return !done.load() || texts[i].find("event: last\n") == std::string::npos;
      });
    });
  for (auto& c : connected)
    while (!c) std::this_thread::sleep_for(10ms);

  // Every stream is open; task calls still run side by side on the pool and all answer.
  g_slow_peak = 0;
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < kCalls; ++i)
    callers.emplace_back([&] {
      if (ipc(R"({"cmd":"slow"})").second == R"({"ok":true,"value":"slow"})") ++answered;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, kCalls);
  // Commands run one after another would leave the peak at 1. The exact number depends on the pool
  // and on scheduling, so only an overlap is required.
  EXPECT_GT(g_slow_peak.load(), 1);

  app.events.emit("last", Json{{"n", 1}});
  // Set after the event is emitted, so a reader cannot leave before it has seen "last"; one that
  // saw it earlier leaves at its next ping.
  done = true;
  for (auto& r : readers) r.join();
  for (const auto& t : texts) EXPECT_NE(t.find("event: last\ndata: {\"n\":1}\n\n"), std::string::npos) << t;
}

}  // namespace
}  // namespace velmo::testhost
