#include "test_host.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "app/dispatch.h"
#include "app/invocation.h"
#include "ui/assets.h"

namespace velmo::testhost {

namespace {

// ---- events ----------------------------------------------------------------------------------

// Fans events out to the open event streams. One lock orders the emissions, so every stream sees
// the same order, whichever threads emitted.
class EventFanout {
 public:
  struct Client {
    std::deque<std::string> frames;
  };

  std::shared_ptr<Client> attach() {
    std::lock_guard lk(mu_);
    auto c = std::make_shared<Client>();
    if (!closed_) clients_.push_back(c);
    return c;
  }
  void detach(const std::shared_ptr<Client>& c) {
    std::lock_guard lk(mu_);
    clients_.remove(c);
  }
  void publish(std::string_view event, const std::string& payload_json) {
    std::string frame = "event: ";
    frame.append(event).append("\ndata: ").append(payload_json).append("\n\n");
    std::lock_guard lk(mu_);
    for (auto& c : clients_) c->frames.push_back(frame);
    cv_.notify_all();
  }
  // The frames waiting for `c`, or a ping after `interval` without any; nothing once closed.
  std::optional<std::string> next(const std::shared_ptr<Client>& c, std::chrono::milliseconds interval) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, interval, [&] { return closed_ || !c->frames.empty(); });
    if (closed_) return std::nullopt;
    if (c->frames.empty()) return std::string(": ping\n\n");
    std::string out;
    for (auto& f : c->frames) out += f;
    c->frames.clear();
    return out;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    clients_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Client>> clients_;
  bool closed_ = false;
};

// ---- the dispatcher thread -------------------------------------------------------------------

// Delivers calls to the dispatcher one at a time, as the window's main loop does.
class DispatchThread {
 public:
  explicit DispatchThread(App& app) : app_(app), thread_([this] { run(); }) {}
  ~DispatchThread() { stop(); }
  // Lets the running command finish; calls still queued are answered "no answer".
  void stop() {
    std::deque<desktop::CommandCall> dropped;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(mu_);
    dropped.swap(calls_);
  }
  void submit(desktop::CommandCall call) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;  // the responder, dropped, answers "no answer"
      calls_.push_back(std::move(call));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      desktop::CommandCall call;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !calls_.empty(); });
        if (stopping_) return;
        call = std::move(calls_.front());
        calls_.pop_front();
      }
      desktop::hand_to_hook(
          [this](desktop::CommandCall c) { return dispatch_invoke(invocation_from_call(std::move(c), app_)); },
          std::move(call));
    }
  }

  App& app_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<desktop::CommandCall> calls_;
  bool stopping_ = false;
  std::thread thread_;
};

std::string host_name(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

std::string error_body(const std::string& text) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = false;
  j["error"] = text;
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

struct TestHost::Impl {
  Impl(App& app, HostOptions options) : app(app), options(options), dispatcher(app) {}

  App& app;
  HostOptions options;
  std::shared_ptr<EventFanout> fanout = std::make_shared<EventFanout>();
  DispatchThread dispatcher;
  httplib::Server server;
  std::thread listener;
  uint16_t port = 0;
  std::once_flag stopped;

  // Commands and events are for the page of this host only: a request naming another host (the
  // preview origin, a rebound name) or coming from a page of another origin is refused.
  bool own_page(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    const std::string mine_ip = "127.0.0.1:" + std::to_string(port);
    const std::string mine_name = "localhost:" + std::to_string(port);
    if (host != mine_ip && host != mine_name) return false;
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (origin != "http://" + mine_ip && origin != "http://" + mine_name) return false;
    }
    return true;
  }

  void ipc(const httplib::Request& req, httplib::Response& res) {
    if (!own_page(req)) {
      res.status = 403;
      res.set_content("forbidden", "text/plain; charset=utf-8");
      return;
    }
    desktop::CommandCall call;
    if (req.has_param("cmd")) {
      call.command = req.get_param_value("cmd");
      call.bytes = true;
      call.payload = req.body;
    } else {
      Json body = Json::parse(req.body, nullptr, false);
      auto cmd = body.is_object() ? body.find("cmd") : body.end();
      if (body.is_discarded() || !body.is_object() || cmd == body.end() || !cmd->is_string()) {
        res.status = 400;
        res.set_content("the body must be a JSON object {\"cmd\": name, \"args\": value}",
                        "text/plain; charset=utf-8");
        return;
      }
      call.command = cmd->get<std::string>();
      auto args = body.find("args");
      call.payload = args == body.end() ? std::string("{}") : args->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    auto promise = std::make_shared<std::promise<desktop::AnswerResult>>();
    auto answer = promise->get_future();
    call.responder = desktop::Responder(
        [promise](desktop::AnswerResult r) { promise->set_value(std::move(r)); }, kNoAnswerText);
    dispatcher.submit(std::move(call));
    const desktop::AnswerResult r = answer.get();  // no limit of our own: the command decides
    std::string out;
    if (r) {
      out.reserve(r->size() + 24);
      out.append("{\"ok\":true,\"value\":").append(*r).append("}");
    } else {
      out = error_body(r.error());
    }
    res.set_content(out, "application/json");
  }

  void events(const httplib::Request& req, httplib::Response& res) {
    if (!own_page(req)) {
      res.status = 403;
      res.set_content("forbidden", "text/plain; charset=utf-8");
      return;
    }
    auto client = fanout->attach();  // from here on, this stream gets every event
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto fan = fanout;
    const auto interval = options.ping_interval;
    res.set_chunked_content_provider(
        "text/event-stream",
        [fan, client, interval](size_t, httplib::DataSink& sink) {
          auto frames = fan->next(client, interval);
          if (!frames) return false;
          return sink.write(frames->data(), frames->size());
        },
        [fan, client](bool) { fan->detach(client); });
  }

  void asset(const httplib::Request& req, httplib::Response& res) {
    if (host_name(req) == kPreviewHostName) {
      // The preview handler answers here once it exists.
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    auto found = lookup_asset(req.target, kLoopbackPreviewOrigin);
    if (!found) {
      res.status = 404;
      res.set_content(found.error(), "text/plain; charset=utf-8");
      return;
    }
    for (const auto& [name, value] : found->headers)
      if (name != "Content-Type") res.set_header(name, value);
    res.set_content(found->body ? *found->body : std::string(), found->content_type);
  }

  static constexpr const char* kPreviewHostName = "velmopreview.localhost";
};

TestHost::TestHost(App& app, HostOptions options) : impl_(std::make_unique<Impl>(app, options)) {
  Impl* im = impl_.get();
  app.events.listen_all([fan = im->fanout](std::string_view event, const std::string& payload) {
    fan->publish(event, payload);
  });
  im->server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  im->server.Post("/__ipc", [im](const httplib::Request& req, httplib::Response& res) { im->ipc(req, res); });
  im->server.Get("/__events", [im](const httplib::Request& req, httplib::Response& res) { im->events(req, res); });
  im->server.Get(".*", [im](const httplib::Request& req, httplib::Response& res) { im->asset(req, res); });
}

TestHost::~TestHost() { stop(); }

std::expected<uint16_t, std::string> TestHost::start(uint16_t port) {
  Impl* im = impl_.get();
  int bound = port == 0 ? im->server.bind_to_any_port("127.0.0.1") : (im->server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return std::unexpected(std::string("cannot listen on 127.0.0.1:") + std::to_string(port));
  im->port = static_cast<uint16_t>(bound);
  im->listener = std::thread([im] { im->server.listen_after_bind(); });
  return im->port;
}

void TestHost::stop() {
  Impl* im = impl_.get();
  std::call_once(im->stopped, [im] {
    im->dispatcher.stop();
    im->fanout->close();
    im->server.stop();
    if (im->listener.joinable()) im->listener.join();
  });
}

}  // namespace velmo::testhost
