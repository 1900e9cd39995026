#pragma once
// A loopback relay server: "/push" takes the desktop's event frames, "/pull" hands out the frames a
// test queued as the phone (held until one is queued, the pulls are released, or the relay stops),
// "/reply" takes the desktop's answers. Every request must carry "Authorization: Bearer {token}"
// (else 401). Scripted answers replace the normal ones per path, in order; a scripted answer may be
// held back until `release()`. The relay can be stopped and started again on its port.
//
//   velmo::fakes::FakeRelay relay("desk-token");
//   relay.queue_frame({{"id", "1"}, {"cmd", "remote_status"}});
//   relay.wait_for([&] { return relay.replies().size() == 1; });
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace velmo::fakes {

class FakeRelay {
 public:
  struct Scripted {
    int status = 200;
    std::string body;
    bool held = false;  // answered only after release() (or 503 when the relay stops first)
  };
  struct Seen {
    std::string path;
    std::string authorization;
    std::string body;
  };

  explicit FakeRelay(std::string token, int port = 0);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int port() const { return port_; }
  std::string base_url() const;

  // Stops serving: held requests end with 503, the port is closed. Idempotent.
  void stop();
  // Serves again on the same port.
  void start();

  // The phone's side: a command frame for the desktop's next pull.
  void queue_frame(nlohmann::json frame);
  // Answers the next request to `path` ("/push", "/pull", "/reply") with this instead.
  void script(const std::string& path, Scripted answer);
  // Lets every held request (held pulls and held scripted answers) answer now.
  void release();

  // Frames of the pushes that were accepted, in arrival order.
  std::vector<nlohmann::json> pushed() const;
  // Bodies of the replies, in arrival order.
  std::vector<nlohmann::json> replies() const;
  // Every request, in arrival order (refused ones too).
  std::vector<Seen> seen() const;
  size_t count(const std::string& path) const;
  // Waits until `pred` holds (checked after every request and on every change); false on time-out.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Runs `fn` under the relay's lock when a request to `path` arrives, before it is answered.
  void on_request(std::function<void(const std::string& path)> fn);

 private:
  std::string answer(const std::string& path, const std::string& auth, const std::string& body, int& status);

  const std::string token_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<nlohmann::json> frames_;  // every frame queued, its index the cursor
  std::map<std::string, std::deque<Scripted>> scripted_;
  std::vector<nlohmann::json> pushed_;
  std::vector<nlohmann::json> replies_;
  std::vector<Seen> seen_;
  std::function<void(const std::string&)> on_request_;
  uint64_t release_gen_ = 0;
  uint64_t serve_gen_ = 0;  // raised by stop(): waits of the previous run end
  bool serving_ = false;
};

}  // namespace velmo::fakes
