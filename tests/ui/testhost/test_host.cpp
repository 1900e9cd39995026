#include "test_host.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <span>
#include <thread>

#include "app/commands/update_launch_commands.h"
#include "app/dispatch.h"
#include "app/invocation.h"
#include "core/json.h"
#include "preview/scheme.h"
#include "webassets/assets.h"
#include "webassets/testhost_assets.h"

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

// The window's main loop in the host: command calls and posted work run here one at a time, in the
// order they arrived.
class DispatchThread {
 public:
  explicit DispatchThread(App& app) : app_(app), thread_([this] { run(); }) {}
  ~DispatchThread() { stop(); }
  // Lets the running job finish; calls still queued are dropped, so they answer "no answer".
  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::lock_guard lk(mu_);
    dropped.swap(jobs_);
  }
  void submit(desktop::CommandCall call) {
    auto shared = std::make_shared<desktop::CommandCall>(std::move(call));
    post([this, shared] {
      desktop::hand_to_hook(
          [this](desktop::CommandCall c) { return dispatch_with(rows_, invocation_from_call(std::move(c), app_)); },
          std::move(*shared));
    });
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;  // a dropped call's responder answers "no answer"
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  void use_rows(std::span<const CommandRow> rows) { rows_ = rows; }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
        std::fputs("[testhost] a job on the dispatcher thread failed\n", stderr);
      }
    }
  }

  App& app_;
  std::span<const CommandRow> rows_ = command_table();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// One call waiting for its answer. Settled once: by the command's answer, by its responder being
// dropped, or with "no answer" when the application asks to end while the call is in flight.
struct PendingCall {
  std::mutex mu;
  bool settled = false;
  std::promise<desktop::AnswerResult> promise;
  void settle(desktop::AnswerResult r) {
    std::lock_guard lk(mu);
    if (settled) return;
    settled = true;
    promise.set_value(std::move(r));
  }
};

// What the application sees of the "window" in the host: events go to the event streams, posted
// work runs on the dispatcher thread, and a request to end the process (the update commands make
// one before the new version starts) does not end the host: the calls in flight at that moment
// answer "no answer", as they never would in the window.
class HostShell final : public desktop::Shell {
 public:
  HostShell(std::shared_ptr<EventFanout> fanout, DispatchThread& dispatcher, std::function<void()> on_exit)
      : fanout_(std::move(fanout)), dispatcher_(dispatcher), on_exit_(std::move(on_exit)) {}
  void emit(std::string_view event, std::string payload_json) override { fanout_->publish(event, payload_json); }
  void post(std::function<void()> fn) override { dispatcher_.post(std::move(fn)); }
  bool has_window(std::string_view) const override { return false; }
  bool set_title(std::string_view, const std::string&) override { return false; }
  void present(std::string_view) override {}
  void exit(int code) override {
    std::fprintf(stderr, "[testhost] the application asked to end with %d; the host keeps serving\n", code);
    on_exit_();
  }

 private:
  std::shared_ptr<EventFanout> fanout_;
  DispatchThread& dispatcher_;
  std::function<void()> on_exit_;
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
  Impl(App& app, HostOptions options)
      : app(app), options(options), dispatcher(app), shell(fanout, dispatcher, [this] { abandon_calls(); }) {
    if (!options.commands.empty()) dispatcher.use_rows(options.commands);
  }

  App& app;
  HostOptions options;
  std::shared_ptr<EventFanout> fanout = std::make_shared<EventFanout>();
  DispatchThread dispatcher;
  HostShell shell;
  std::mutex calls_mu;
  std::list<std::shared_ptr<PendingCall>> calls;  // in flight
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
      Json body = parse_outside_json(req.body);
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
    auto pending = std::make_shared<PendingCall>();
    auto answer = pending->promise.get_future();
    std::list<std::shared_ptr<PendingCall>>::iterator mine;
    {
      std::lock_guard lk(calls_mu);
      mine = calls.insert(calls.end(), pending);
    }
    call.responder = desktop::Responder(
        [pending](desktop::AnswerResult r) { pending->settle(std::move(r)); }, kNoAnswerText);
    dispatcher.submit(std::move(call));
    const desktop::AnswerResult r = answer.get();  // no limit of our own: the command decides
    {
      std::lock_guard lk(calls_mu);
      calls.erase(mine);
    }
    reply(res, r);
  }

  // The window's "updater|check" facility, run exactly as the window runs it (on the App's task pool).
  void updater_check(const httplib::Request& req, httplib::Response& res) {
    if (!own_page(req)) {
      res.status = 403;
      res.set_content("forbidden", "text/plain; charset=utf-8");
      return;
    }
    auto pending = std::make_shared<PendingCall>();
    auto answer = pending->promise.get_future();
    std::list<std::shared_ptr<PendingCall>>::iterator mine;
    {
      std::lock_guard lk(calls_mu);
      mine = calls.insert(calls.end(), pending);
    }
    updater_check_facility(app)(req.body, [pending](desktop::AnswerResult r) { pending->settle(std::move(r)); });
    reply(res, answer.get());
    std::lock_guard lk(calls_mu);
    calls.erase(mine);
  }

  static void reply(httplib::Response& res, const desktop::AnswerResult& r) {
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
      preview(req, res);
      return;
    }
    auto found = lookup_asset(testhost_assets(), req.target, kLoopbackPreviewOrigin);
    if (!found) {
      res.status = 404;
      res.set_content(found.error(), "text/plain; charset=utf-8");
      return;
    }
    for (const auto& [name, value] : found->headers)
      if (name != "Content-Type") res.set_header(name, value);
    res.set_content(found->body ? *found->body : std::string(), found->content_type);
  }

  // The preview handler behind the loopback transport. The body goes out as a content provider fed
  // by the answer's stream, one piece at a time.
  static void preview(const httplib::Request& req, httplib::Response& res) {
    PreviewHeaders headers(req.headers.begin(), req.headers.end());
    PreviewResponse answer = serve_preview_request(req.method, req.target, headers);
    std::string type = answer.header("Content-Type");
    for (const auto& [name, value] : answer.headers)
      if (name != "Content-Type" && name != "Content-Length") res.set_header(name, value);
    res.status = answer.status;
    if (!answer.rest) {
      res.set_content(answer.body, type);
      res.status = answer.status;
      return;
    }
    struct Feed {
      std::string piece;
      size_t at = 0;
      std::shared_ptr<PreviewBodyStream> rest;
    };
    auto feed = std::make_shared<Feed>(Feed{std::move(answer.body), 0, answer.rest});
    const size_t length = feed->piece.size() + static_cast<size_t>(answer.rest->remaining());
    res.set_content_provider(length, type, [feed](size_t, size_t, httplib::DataSink& sink) {
      if (feed->at == feed->piece.size()) {
        auto next = feed->rest->next();
        if (!next || next->empty()) return false;  // cut short: the reader sees a body shorter than announced
        feed->piece = std::move(*next);
        feed->at = 0;
      }
      const size_t n = feed->piece.size() - feed->at;
      feed->at += n;
      return sink.write(feed->piece.data() + feed->at - n, n);
    });
  }

  // The application asked to end: every call in flight answers "no answer".
  void abandon_calls() {
    std::lock_guard lk(calls_mu);
    for (auto& c : calls) c->settle(std::unexpected(std::string(kNoAnswerText)));
  }

  static constexpr const char* kPreviewHostName = "velmopreview.localhost";
};

TestHost::TestHost(App& app, HostOptions options) : impl_(std::make_unique<Impl>(app, options)) {
  Impl* im = impl_.get();
  app.shell = &im->shell;  // events reach the page through the listener below, not through the shell
  app.events.listen_all([fan = im->fanout](std::string_view event, const std::string& payload) {
    fan->publish(event, payload);
  });
  im->server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // The preview handler reads the Range header itself: the server's own slicing is switched off.
  im->server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  im->server.Post("/__ipc", [im](const httplib::Request& req, httplib::Response& res) { im->ipc(req, res); });
  im->server.Post("/__updater_check",
                  [im](const httplib::Request& req, httplib::Response& res) { im->updater_check(req, res); });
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
    if (im->app.shell == &im->shell) im->app.shell = nullptr;
    im->dispatcher.stop();
    im->fanout->close();
    im->server.stop();
    if (im->listener.joinable()) im->listener.join();
  });
}

}  // namespace velmo::testhost
