#pragma once
// The shared relay state: the configuration in force, the outbox of events waiting to be pushed and
// the connection status, passed between the remote commands, the event listeners and the two loops.
// Three independent locks (configuration, last error, outbox), never two held at once; the rest are
// atomics.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "protocol/message.h"
#include "remote/config.h"

namespace velmo {

// The outbox holds at most this many frames.
inline constexpr std::size_t kOutboxLimit = 500;

// The queued frames and the configuration generation they were queued under: a configuration change
// clears the frames and stamps the new generation, so a batch taken under an older one is never put
// back among them.
struct Outbox {
  std::deque<Json> frames;
  uint64_t generation = 1;
};

// Wakes every wait that is registered at the moment it is signalled (later ones are not woken). A
// wait is an atomic flag that the HTTP client watches as its stop flag.
class ChangeNotifier {
 public:
  class Subscription {
   public:
    Subscription(ChangeNotifier& n, std::atomic<bool>& flag) : n_(&n), flag_(&flag) { n.add(flag); }
    ~Subscription() { n_->remove(*flag_); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    ChangeNotifier* n_;
    std::atomic<bool>* flag_;
  };
  void notify_all();

 private:
  void add(std::atomic<bool>& flag);
  void remove(std::atomic<bool>& flag);
  std::mutex mu_;
  std::vector<std::atomic<bool>*> waiting_;
};

class RelayState {
 public:
  RelayState(RemoteFiles files, RemoteConfig config) : files(std::move(files)), config(std::move(config)) {}
  RelayState(const RelayState&) = delete;
  RelayState& operator=(const RelayState&) = delete;

  const RemoteFiles files;
  Guarded<RemoteConfig> config;
  Guarded<std::string> last_error;
  Guarded<Outbox> outbox;
  ChangeNotifier config_changed;
  // Raised by every save, inside the configuration lock, so a copy of the configuration and its
  // generation always belong together.
  std::atomic<uint64_t> config_generation{1};
  std::atomic<uint64_t> last_ok_ms{0};
  std::atomic<uint64_t> cursor{0};
  std::atomic<bool> online{false};
};

// A new state with the stored configuration and every other field at its start value.
std::shared_ptr<RelayState> make_relay_state(const RemoteFiles& files);

// The configuration in force with its generation; a broken lock reads as remote mode off.
std::pair<RemoteConfig, uint64_t> relay_config_copy(RelayState& state);

// Replaces the last error (dropped when its lock is broken).
void set_relay_error(RelayState& state, std::string text);

}  // namespace velmo
