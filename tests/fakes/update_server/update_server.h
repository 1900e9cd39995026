#pragma once
// A loopback update server: the release feed at "/download/latest.json" and packages under
// "/pkg/NAME". Packages are sent sized or chunked, or as an endless body, or held: the first half,
// then the rest once released (POST "/__fake/release" or release()); a package request without
// "Accept: application/octet-stream" is answered 406 and counted, so tests see it.
//
//   velmo::fakes::UpdateServer srv;
//   srv.publish_package("Velmo_1.53.0_x64-setup.tar.gz", bytes);
//   srv.set_feed(manifest_json);
//   ServiceEndpoint ep{srv.base_url(), true};
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace velmo::fakes {

enum class BodyMode { sized, chunked, endless, held };

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string base_url() const;
  std::string package_url(const std::string& name) const { return base_url() + "/pkg/" + name; }

  void set_feed(std::string body, int status = 200);
  void publish_package(const std::string& name, std::string bytes);
  void set_body_mode(BodyMode mode) { mode_ = mode; }
  void set_package_status(int status) { package_status_ = status; }
  // Lets held bodies go on past their first half.
  void release() { released_ = true; }

  int feed_requests() const { return feed_requests_; }
  int package_requests() const { return package_requests_; }
  // Package requests that did not ask for application/octet-stream.
  int wrong_accept() const { return wrong_accept_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::string feed_;
  int feed_status_ = 200;
  std::map<std::string, std::shared_ptr<const std::string>> packages_;
  std::atomic<BodyMode> mode_{BodyMode::sized};
  std::atomic<int> package_status_{200};
  std::atomic<int> feed_requests_{0};
  std::atomic<int> package_requests_{0};
  std::atomic<int> wrong_accept_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> released_{false};
};

}  // namespace velmo::fakes
