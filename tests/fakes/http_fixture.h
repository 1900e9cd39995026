#pragma once
// A scripted HTTP server on 127.0.0.1 with an ephemeral port, for tests of everything that talks
// HTTP. It answers each request with a `ScriptedResponse` (taken from a FIFO queue, or from a
// handler) and records every request it receives.
//
//   velmo::fakes::HttpFixture server;
//   server.enqueue(ScriptedResponse::with_status(200).send("hel").pause(20).send("lo"));
//   auto r = client.send(Request::get(server.url("/x")));
//   EXPECT_EQ(server.requests().at(0).path, "/x");
//
// Bodies are written step by step: `send` writes one piece (one chunk in chunked mode, written to
// the socket at once), `pause` waits, `stall` waits until `release_stalls()` or until the fixture
// stops, `close` drops the connection on the spot. No server thread outlives `stop()` (called by
// the destructor): every wait of a script ends when the fixture stops.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace velmo::fakes {

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded path, without the query
  std::string target;  // the request target as sent (path and query)
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, sorted by name
  std::string body;
  int remote_port = 0;  // the client's port: equal ports mean a reused connection

  std::optional<std::string> header(std::string_view name) const;  // first match, any case
  // How many times a header was sent (any case).
  size_t header_count(std::string_view name) const;
  // The body as JSON (a discarded value when it is not JSON).
  nlohmann::json json() const;
};

struct BodyStep {
  enum class Kind { send, pause, stall, close };
  Kind kind = Kind::send;
  std::string bytes;
  int64_t ms = 0;
};

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<BodyStep> steps;
  // true: chunked transfer encoding, one chunk per `send`. false: a Content-Length of all `send`
  // pieces together, written piece by piece (pieces after a `close` count in the length but are
  // never sent, which leaves the body short).
  bool chunked = true;
  int64_t head_delay_ms = 0;  // wait before the head goes out
  bool stall_head = false;    // never send the head (until release or stop)

  static ScriptedResponse with_status(int status, std::string content_type = "text/plain; charset=utf-8");
  // A whole body sent at once with a Content-Length.
  static ScriptedResponse text(int status, std::string body,
                               std::string content_type = "text/plain; charset=utf-8");
  ScriptedResponse& header(std::string name, std::string value);
  ScriptedResponse& send(std::string bytes);
  // `bytes` split into pieces of `piece` bytes (the last may be shorter), each one `send`,
  // with `pause_ms` between them.
  ScriptedResponse& send_split(std::string_view bytes, size_t piece, int64_t pause_ms = 0);
  // `bytes` split at the given offsets (ascending, each inside the text).
  ScriptedResponse& send_split_at(std::string_view bytes, const std::vector<size_t>& offsets,
                                  int64_t pause_ms = 0);
  ScriptedResponse& pause(int64_t ms);
  ScriptedResponse& stall();
  ScriptedResponse& close();
  ScriptedResponse& length_body() {
    chunked = false;
    return *this;
  }
};

class HttpFixture {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  HttpFixture();
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  int port() const { return port_; }
  std::string base_url() const;               // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // base_url() + path

  // Answers in FIFO order; when the queue is empty the fallback answers (default: 599 with the
  // body "no scripted answer").
  void enqueue(ScriptedResponse r);
  void set_fallback(ScriptedResponse r);
  // Decides every answer itself (the queue is then unused). Runs on a server thread.
  void set_handler(Handler h);
  // Looks at every request before the queue or the handler: an answer it gives is sent instead,
  // and the queue keeps its next answer. Runs on a server thread.
  using Screen = std::function<std::optional<ScriptedResponse>(const RecordedRequest&)>;
  void set_screen(Screen s);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Waits until at least n requests have arrived; false on time-out.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Number of answers whose script has ended (written out, closed, or cut short by stop).
  size_t finished_count() const;
  // Ends every stall that is waiting now.
  void release_stalls();
  // The same, but when no stall is waiting yet, first waits (at most `limit`) for one to begin: a
  // request the peer sent may not have reached its stall when the test lets it go.
  void release_stalls_once_one_waits(std::chrono::milliseconds limit);
  // How many stalls are waiting now.
  size_t stalls_waiting() const;
  // Releases every wait, stops the server and joins its threads. Idempotent.
  void stop();

 private:
  friend struct FixtureAccess;
  ScriptedResponse next_answer(const RecordedRequest& req);
  // Waits ms (negative: until release or stop). Returns false when the fixture is stopping.
  bool wait(int64_t ms);
  void mark_finished();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::deque<ScriptedResponse> queue_;
  ScriptedResponse fallback_;
  Handler handler_;
  Screen screen_;
  size_t finished_ = 0;
  uint64_t release_gen_ = 0;
  size_t stalls_waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace velmo::fakes
