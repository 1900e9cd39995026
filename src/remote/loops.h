#pragma once
// The two relay loops, each on a thread of its own for the life of the application: the push loop
// sends the outbox to "{relay}/push"; the pull loop long-polls "{relay}/pull" for the phone's
// commands, runs each and posts its reply to "{relay}/reply". Both read the configuration at every
// pass and idle while remote mode is off. `RelayLoops` starts them and stops and joins them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "remote/phone.h"

namespace velmo::http {
class Request;
}

namespace velmo {

class RelayState;

// Adds "Authorization: Bearer {token}" with the token exactly as stored. A token that is no valid
// header value makes the request fail when it is sent, before anything goes out; the value is never
// quoted in that error.
void relay_request_auth(http::Request& request, const std::string& token);

// Pauses and limits of the loops; tests pass shorter ones.
struct RelayTiming {
  int64_t push_pause_ms = 300;         // between two passes of the push loop
  int64_t push_error_pause_ms = 800;   // added after a push that got no answer
  int64_t push_total_ms = 15'000;      // one push, connection to last byte
  int64_t pull_idle_ms = 2'000;        // re-check while remote mode is off
  int64_t pull_fail_pause_ms = 1'500;  // after a failed pull, or while the push side reports offline
  int64_t pull_total_ms = 40'000;      // one pull or one reply, connection to last byte
};

// The stop flag of the loops and the waits that end on it.
class LoopStop {
 public:
  // Waits `ms`; false when the loops are stopping (at once or during the wait).
  bool pause(int64_t ms);
  bool stopping() const { return flag_.load(); }
  const std::atomic<bool>* flag() const { return &flag_; }
  void request();

 private:
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

void relay_push_loop(RelayState& state, LoopStop& stop, const RelayTiming& timing);
void relay_pull_loop(const PhoneHost& host, RelayState& state, LoopStop& stop, const RelayTiming& timing);

class RelayLoops {
 public:
  RelayLoops() = default;
  ~RelayLoops() { stop(); }
  RelayLoops(const RelayLoops&) = delete;
  RelayLoops& operator=(const RelayLoops&) = delete;

  // The pull loop, then the push loop. Once.
  void start(PhoneHost host, std::shared_ptr<RelayState> state, RelayTiming timing = {});
  // Ends both loops (a request in flight is abandoned) and joins them. Idempotent.
  void stop();

 private:
  std::shared_ptr<RelayState> state_;
  LoopStop stop_;
  std::thread pull_;
  std::thread push_;
};

}  // namespace velmo
