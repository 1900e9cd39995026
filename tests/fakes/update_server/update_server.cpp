/*
 * Serves a release feed and packages over loopback HTTP from a background thread. The constructor
 * registers the routes, binds a free port, starts the thread and returns once the server accepts
 * connections. Handlers run on the server's own threads while the test changes settings, so the
 * feed and the package map are guarded by a mutex and the modes, flags and counters are atomic.
 */
#include "fakes/update_server/update_server.h"

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <mutex>

namespace velmo::fakes {

UpdateServer::UpdateServer() : server_(std::make_unique<httplib::Server>()) {
  // A client that hangs up mid-answer must not kill the test process.
  static std::once_flag once;
  // The signal setting belongs to the whole process, so one call serves all servers in it.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  server_->set_keep_alive_timeout(1);
  server_->Get("/download/latest.json", [this](const httplib::Request&, httplib::Response& res) {
    ++feed_requests_;
    std::lock_guard lock(mu_);
    res.status = feed_status_;
    res.set_content(feed_, "application/json");
  });
  server_->Get(R"(/pkg/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    ++package_requests_;
    if (req.get_header_value("Accept") != "application/octet-stream") {
      ++wrong_accept_;
      res.status = 406;
      return;
    }
    // Just the pointer is copied under the lock; the body is sent without it, and publishing the
    // name again leaves an answer already under way unchanged.
    std::shared_ptr<const std::string> bytes;
    {
      std::lock_guard lock(mu_);
      auto it = packages_.find(req.matches[1].str());
      if (it != packages_.end()) bytes = it->second;
    }
    // An unknown name gives 404 even when another status has been set.
    if (!bytes || package_status_ != 200) {
      res.status = bytes ? package_status_.load() : 404;
      return;
    }
    switch (mode_.load()) {
      case BodyMode::sized:
        res.set_content(*bytes, "application/octet-stream");
        break;
      case BodyMode::chunked:
        // The callback outlives this handler, so it holds its own reference to the bytes. A body
        // of 150000 bytes goes out as 65536, 65536 and 18928.
        res.set_chunked_content_provider("application/octet-stream", [bytes](size_t offset, httplib::DataSink& sink) {
          if (offset >= bytes->size()) {
            sink.done();
            return true;
          }
          const size_t n = std::min<size_t>(64 * 1024, bytes->size() - offset);
          return sink.write(bytes->data() + offset, n);
        });
        break;
      case BodyMode::held:
        // The first half at once, the rest once released; a stop ends the wait.
        res.set_chunked_content_provider("application/octet-stream", [this, bytes](size_t offset, httplib::DataSink& sink) {
          if (stopping_) return false;
          if (offset >= bytes->size()) {
            sink.done();
            return true;
          }
          const size_t half = bytes->size() / 2;
          // Returning true without writing makes the server ask again at the same offset, and the
          // sleep keeps that from spinning. With 5 bytes, 2 go out first; the other 3 wait. The
          // flag is not reset, so later held bodies pass straight through.
          if (offset >= half && !released_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return true;
          }
          const size_t end = offset < half ? half : bytes->size();
          const size_t n = std::min<size_t>(64 * 1024, end - offset);
          return sink.write(bytes->data() + offset, n);
        });
        break;
      case BodyMode::endless: {
        // Never ends on its own; it stops when the client goes away or the server stops.
        auto piece = std::make_shared<std::string>(256 * 1024, 'x');
        res.set_chunked_content_provider("application/octet-stream", [this, piece](size_t, httplib::DataSink& sink) {
          if (stopping_) return false;
          return sink.write(piece->data(), piece->size());
        });
        break;
      }
    }
  });
  server_->Post("/__fake/release", [this](const httplib::Request&, httplib::Response& res) {
    release();
    res.set_content("{}", "application/json");
  });
  // Binding comes before the thread starts, so the port is known by the time base_url() can be
  // called.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs, so wait for it to start.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateServer::~UpdateServer() {
  // Set before stop() so that held and endless bodies give up; otherwise the join could wait on
  // them.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string UpdateServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void UpdateServer::set_feed(std::string body, int status) {
  std::lock_guard lock(mu_);
  feed_ = std::move(body);
  feed_status_ = status;
}

void UpdateServer::publish_package(const std::string& name, std::string bytes) {
  std::lock_guard lock(mu_);
  packages_[name] = std::make_shared<const std::string>(std::move(bytes));
}

}  // namespace velmo::fakes
