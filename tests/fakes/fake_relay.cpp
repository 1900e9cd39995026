/*
 * Serves canned JSON over loopback HTTP: POST requests go through one function, which records the
 * request, then picks a scripted answer or the built-in one for its path. Handlers run on the
 * server's worker threads and share their state with the test thread under one mutex and condition
 * variable. Two generation counters end held requests, one raised by a release, the other by a
 * stop. Queued frames and records outlive a stop, so a restarted relay carries on with them.
 */
#include "fakes/fake_relay.h"

#include <httplib.h>
#include <signal.h>

#include <stdexcept>

namespace velmo::fakes {

using nlohmann::json;

FakeRelay::FakeRelay(std::string token, int port) : token_(std::move(token)), port_(port) {
  static std::once_flag once;
  // SIGPIPE's default action ends the process, and a client that hangs up early can cause it. The
  // setting is process-wide, so once is enough.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  start();
}

FakeRelay::~FakeRelay() { stop(); }

std::string FakeRelay::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeRelay::start() {
  if (server_) return;
  server_ = std::make_unique<httplib::Server>();
  // A held request keeps its worker for as long as it waits, so 16 held at once would leave none
  // for the next one.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    int status = 200;
    std::string body = answer(req.path, req.get_header_value("Authorization"), req.body, status);
    res.status = status;
    res.set_content(body, "application/json");
  });
  // Port 0 takes a free port and stores it, so a later start comes through the other branch and
  // retries that same port: 200 tries 25 ms apart, about 5 seconds.
  if (port_ == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    bool bound = false;
    for (int i = 0; i < 200 && !bound; ++i) {
      bound = server_->bind_to_port("127.0.0.1", port_);
      if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!bound) port_ = -1;
  }
  if (port_ <= 0) throw std::runtime_error("FakeRelay: cannot bind 127.0.0.1");
  {
    std::lock_guard lk(mu_);
    serving_ = true;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeRelay::stop() {
  if (!server_) return;
  {
    std::lock_guard lk(mu_);
    serving_ = false;
    // Must come before the join below: held handlers leave their wait only when this number
    // changes, and the server thread cannot finish while they block its workers.
    ++serve_gen_;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void FakeRelay::queue_frame(json frame) {
  {
    std::lock_guard lk(mu_);
    frames_.push_back(std::move(frame));
  }
  cv_.notify_all();
}

void FakeRelay::script(const std::string& path, Scripted answer) {
  std::lock_guard lk(mu_);
  scripted_[path].push_back(std::move(answer));
}

void FakeRelay::release() {
  {
    std::lock_guard lk(mu_);
    ++release_gen_;
  }
  cv_.notify_all();
}

std::vector<json> FakeRelay::pushed() const {
  std::lock_guard lk(mu_);
  return pushed_;
}

std::vector<json> FakeRelay::replies() const {
  std::lock_guard lk(mu_);
  return replies_;
}

std::vector<FakeRelay::Seen> FakeRelay::seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

size_t FakeRelay::count(const std::string& path) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const Seen& s : seen_) n += s.path == path ? 1 : 0;
  return n;
}

// Tests `pred` at least once, even with a zero time-out. A change that falls between the test and
// the wait is noticed at the next 20 ms round.
bool FakeRelay::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;  // without the lock: `pred` may ask the relay
    if (std::chrono::steady_clock::now() >= until) return false;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

void FakeRelay::on_request(std::function<void(const std::string&)> fn) {
  std::lock_guard lk(mu_);
  on_request_ = std::move(fn);
}

std::string FakeRelay::answer(const std::string& path, const std::string& auth, const std::string& body, int& status) {
  std::unique_lock lk(mu_);
  seen_.push_back(Seen{path, auth, body});
  if (on_request_) on_request_(path);
  cv_.notify_all();
  // Snapshots taken under the lock: only a release or stop that comes after this point ends this
  // request's waits, so an earlier release is not saved up for it.
  const uint64_t run = serve_gen_;
  const uint64_t released = release_gen_;
  auto ended = [&] { return serve_gen_ != run; };

  // Comes before the token check, so a scripted path answers whatever the header says. The entry
  // is popped before the hold, so a second request meanwhile gets the next one.
  if (auto it = scripted_.find(path); it != scripted_.end() && !it->second.empty()) {
    Scripted s = std::move(it->second.front());
    it->second.pop_front();
    if (s.held) {
      cv_.wait(lk, [&] { return ended() || release_gen_ != released; });
      if (ended()) {
        status = 503;
        return "";
      }
    }
    status = s.status;
    return s.body;
  }
  if (auth != "Bearer " + token_) {
    status = 401;
    return R"({"error":"bad token"})";
  }
  // Malformed JSON gives a discarded value instead of an exception: a push then adds nothing,
  // while a reply still records it.
  json parsed = json::parse(body, nullptr, false);
  if (path == "/push") {
    if (parsed.is_object() && parsed.contains("frames") && parsed["frames"].is_array())
      for (const json& f : parsed["frames"]) pushed_.push_back(f);
    cv_.notify_all();
    return R"({"ok":true})";
  }
  if (path == "/reply") {
    replies_.push_back(parsed);
    cv_.notify_all();
    return R"({"ok":true})";
  }
  if (path == "/pull") {
    uint64_t cursor = 0;
    if (parsed.is_object() && parsed.contains("cursor") && parsed["cursor"].is_number_unsigned())
      cursor = parsed["cursor"].get<uint64_t>();
    // The cursor is the number of frames the caller already has. With 3 frames queued, cursor 1
    // returns frames 1 and 2 and the new cursor 3; cursor 3 waits, and a release then gives an
    // empty list and 3 again.
    cv_.wait(lk, [&] { return ended() || release_gen_ != released || frames_.size() > cursor; });
    if (ended()) {
      status = 503;
      return "";
    }
    json out = json::object();
    out["frames"] = json::array();
    for (size_t i = cursor; i < frames_.size(); ++i) out["frames"].push_back(frames_[i]);
    out["cursor"] = std::max<uint64_t>(cursor, frames_.size());
    return out.dump();
  }
  status = 404;
  return R"({"error":"not found"})";
}

}  // namespace velmo::fakes
