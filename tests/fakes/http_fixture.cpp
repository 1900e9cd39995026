/*
 * Runs a loopback HTTP server whose answers are scripts of body steps: sends, pauses, stalls and
 * cuts. A request is copied into a record, matched with an answer by the screen, the handler, the
 * queue or the fallback, in that order, and its steps are then played from a worker thread. Test
 * and workers share one mutex and condition variable, through which stalls are released and a stop
 * interrupts waits. Once stopped, a fixture does not serve again.
 */
#include "fakes/http_fixture.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>

namespace velmo::fakes {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Loopback tests must never travel through a proxy named in the environment. Runs before main,
// while the process has one thread.
[[maybe_unused]] const bool proxies_cleared = [] {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(v);
  return true;
}();

}  // namespace

// Recorded names are already lower-case, so lowering the wanted name makes the match
// case-insensitive. Of repeated headers the first is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

size_t RecordedRequest::header_count(std::string_view name) const {
  const std::string want = lower(name);
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                           [&](const auto& kv) { return kv.first == want; }));
}

// A body that is not valid JSON gives a discarded value, not an exception.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

ScriptedResponse ScriptedResponse::with_status(int status, std::string content_type) {
  ScriptedResponse r;
  r.status = status;
  r.content_type = std::move(content_type);
  return r;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string content_type) {
  ScriptedResponse r = with_status(status, std::move(content_type));
  // Without chunking the answer carries a Content-Length, summed from the send steps when it is
  // served.
  r.chunked = false;
  r.steps.push_back({BodyStep::Kind::send, std::move(body), 0});
  return r;
}

ScriptedResponse& ScriptedResponse::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

ScriptedResponse& ScriptedResponse::send(std::string bytes) {
  steps.push_back({BodyStep::Kind::send, std::move(bytes), 0});
  return *this;
}

// Pauses go only between pieces: 8 bytes in pieces of 3 with a pause give 3, pause, 3, pause, 2. A
// piece size of 0 counts as 1, without which the loop would not advance; empty input adds no step.
ScriptedResponse& ScriptedResponse::send_split(std::string_view bytes, size_t piece, int64_t pause_ms) {
  piece = std::max<size_t>(1, piece);
  for (size_t i = 0; i < bytes.size(); i += piece) {
    if (i > 0 && pause_ms > 0) pause(pause_ms);
    send(std::string(bytes.substr(i, piece)));
  }
  return *this;
}

ScriptedResponse& ScriptedResponse::send_split_at(std::string_view bytes, const std::vector<size_t>& offsets,
                                                  int64_t pause_ms) {
  size_t from = 0;
  for (size_t at : offsets) {
    // Skips cuts that would make an empty piece or go backwards. For "abcdef" with offsets 2, 2,
    // 9, 4 the pieces are "ab", "cd" and "ef".
    if (at <= from || at >= bytes.size()) continue;
    send(std::string(bytes.substr(from, at - from)));
    if (pause_ms > 0) pause(pause_ms);
    from = at;
  }
  send(std::string(bytes.substr(from)));
  return *this;
}

ScriptedResponse& ScriptedResponse::pause(int64_t ms) {
  steps.push_back({BodyStep::Kind::pause, {}, ms});
  return *this;
}

ScriptedResponse& ScriptedResponse::stall() {
  // The negative time is what makes wait() hold until a release or a stop instead of sleeping.
  steps.push_back({BodyStep::Kind::stall, {}, -1});
  return *this;
}

// Ends the script at this point: later steps are not run, and the provider reports failure, so the
// connection is dropped with the body incomplete.
ScriptedResponse& ScriptedResponse::close() {
  steps.push_back({BodyStep::Kind::close, {}, 0});
  return *this;
}

HttpFixture::HttpFixture() : server_(std::make_unique<httplib::Server>()) {
  // A client that hangs up mid-answer must not kill the test process.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });

  fallback_ = ScriptedResponse::text(599, "no scripted answer");
  // Enough workers for the stalls of one test; keep-alive waits short so stop() is quick. A client
  // on a loaded machine may not read or send for seconds: a fixture that gave up on it after a few
  // would cut answers short (a 64 MB answer read as garbage, say), so the limits are generous.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(30, 0);
  server_->set_write_timeout(30, 0);
  auto handle = [this](const httplib::Request& hreq, httplib::Response& hres) {
    RecordedRequest rec;
    rec.method = hreq.method;
    rec.path = hreq.path;
    rec.target = hreq.target;
    rec.body = hreq.body;
    rec.remote_port = hreq.remote_port;
    for (const auto& [k, v] : hreq.headers) rec.headers.emplace_back(lower(k), v);
    ScriptedResponse answer = next_answer(rec);

    // wait() is false only when the fixture is stopping. The request is still counted as finished
    // on that path.
    if (answer.head_delay_ms > 0 && !wait(answer.head_delay_ms)) {
      hres.status = 503;
      mark_finished();
      return;
    }
    if (answer.stall_head && !wait(-1)) {
      hres.status = 503;
      mark_finished();
      return;
    }
    hres.status = answer.status;
    for (const auto& [k, v] : answer.headers) hres.set_header(k, v);

    // The library runs the content provider after this handler has returned, so the script has to
    // live on the heap, shared by the copies of the lambda.
    auto script = std::make_shared<ScriptedResponse>(std::move(answer));
    auto run_steps = [this, script](httplib::DataSink& sink) {
      for (const auto& step : script->steps) {
        switch (step.kind) {
          case BodyStep::Kind::send:
            // Empty pieces are left out because a zero-length chunk marks the end of a chunked
            // body.
            if (!step.bytes.empty() && !sink.write(step.bytes.data(), step.bytes.size())) return false;
            break;
          case BodyStep::Kind::pause:
          case BodyStep::Kind::stall:
            if (!wait(step.ms)) return false;
            break;
          case BodyStep::Kind::close:
            return false;
        }
      }
      return true;
    };
    if (script->chunked) {
      hres.set_chunked_content_provider(
          script->content_type,
          [this, run_steps](size_t, httplib::DataSink& sink) {
            const bool ok = run_steps(sink);
            mark_finished();
            // Writes the closing chunk. After a cut it is left out, which is how the client can
            // tell that the body is incomplete.
            if (ok) sink.done();
            return ok;
          });
    } else {
      size_t total = 0;
      // Bytes after a close step count too, so the client sees a short body: send 5, close, send 3
      // announces 8 and delivers 5.
      for (const auto& step : script->steps)
        if (step.kind == BodyStep::Kind::send) total += step.bytes.size();
      // With no bytes to send the provider is not used, so pauses, stalls and closes in such a
      // script have no effect; the answer is counted as finished here.
      if (total == 0) {
        hres.set_content("", script->content_type);
        mark_finished();
      } else {
        hres.set_content_provider(
            total, script->content_type,
            [this, run_steps, total](size_t offset, size_t, httplib::DataSink& sink) {
              // Called once with offset 0: the whole script runs in this call.
              if (offset >= total) return true;
              const bool ok = run_steps(sink);
              mark_finished();
              return ok;
            });
      }
    }
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Patch(".*", handle);
  server_->Delete(".*", handle);
  server_->Options(".*", handle);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HttpFixture: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs, so wait for it to start.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpFixture::~HttpFixture() { stop(); }

std::string HttpFixture::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string HttpFixture::url(std::string_view path) const { return base_url() + std::string(path); }

void HttpFixture::enqueue(ScriptedResponse r) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(r));
}

void HttpFixture::set_fallback(ScriptedResponse r) {
  std::lock_guard lk(mu_);
  fallback_ = std::move(r);
}

void HttpFixture::set_handler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

void HttpFixture::set_screen(Screen s) {
  std::lock_guard lk(mu_);
  screen_ = std::move(s);
}

// Screen and handler are copied under the lock but called outside it, so they may call the
// fixture's own locking methods; they can also run on several workers at once. The screen runs
// before the request is recorded. A refused request is recorded but uses up no queued answer, and
// while a handler is set the queue is left untouched.
ScriptedResponse HttpFixture::next_answer(const RecordedRequest& req) {
  Handler handler;
  Screen screen;
  {
    std::lock_guard lk(mu_);
    screen = screen_;
  }
  std::optional<ScriptedResponse> refused = screen ? screen(req) : std::nullopt;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    cv_.notify_all();
    if (refused) return std::move(*refused);
    if (!handler_) {
      if (queue_.empty()) return fallback_;
      ScriptedResponse r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    handler = handler_;
  }
  return handler(req);
}

// Returns false when the fixture is stopping, which callers take as the order to give up. Timed
// pauses watch only for the stop, so releasing stalls does not shorten them.
bool HttpFixture::wait(int64_t ms) {
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  if (ms < 0) {
    // Comparing with a remembered number lets one release free every stall waiting now, while a
    // stall that begins later waits for the next release. The number is read and the waiter
    // counted under one lock, so whoever sees the count can release that stall.
    const uint64_t gen = release_gen_;
    ++stalls_waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return stopping_ || release_gen_ != gen; });
    --stalls_waiting_;
  } else {
    cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping_; });
  }
  return !stopping_;
}

// Counts answers that have ended, including those cut short by a close step, a failed write or a
// stop.
void HttpFixture::mark_finished() {
  std::lock_guard lk(mu_);
  ++finished_;
  cv_.notify_all();
}

std::vector<RecordedRequest> HttpFixture::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t HttpFixture::request_count() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

// `n` is a total since the fixture was made, not a number of new requests, so it returns at once
// if that many have already arrived.
bool HttpFixture::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

size_t HttpFixture::finished_count() const {
  std::lock_guard lk(mu_);
  return finished_;
}

void HttpFixture::release_stalls() {
  std::lock_guard lk(mu_);
  ++release_gen_;
  cv_.notify_all();
}

void HttpFixture::release_stalls_once_one_waits(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return stopping_ || stalls_waiting_ > 0; });
  // Raised on a time-out as well; that has no effect on a stall that starts afterwards.
  ++release_gen_;
  cv_.notify_all();
}

size_t HttpFixture::stalls_waiting() const {
  std::lock_guard lk(mu_);
  return stalls_waiting_;
}

void HttpFixture::stop() {
  {
    std::lock_guard lk(mu_);
    // Makes a repeated call harmless, such as the destructor's after an explicit stop.
    if (stopping_ && !thread_.joinable()) return;
    // Set and announced before the join: workers in a pause or stall must wake and return, or the
    // server thread would wait for them. The lock is dropped first because they need it to leave
    // wait() and to count themselves finished.
    stopping_ = true;
    cv_.notify_all();
  }
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmo::fakes
