/*
 * Gives the commands and the loops their access to the shared relay state: creating it, copying
 * the configuration, storing an error and waking registered waits.
 */
#include "remote/state.h"

#include <algorithm>

namespace velmo {

void ChangeNotifier::notify_all() {
  std::lock_guard lk(mu_);
  for (std::atomic<bool>* flag : waiting_) flag->store(true);
}

void ChangeNotifier::add(std::atomic<bool>& flag) {
  std::lock_guard lk(mu_);
  waiting_.push_back(&flag);
}

// Once this returns, notify_all can no longer reach the flag, so its owner may destroy it.
void ChangeNotifier::remove(std::atomic<bool>& flag) {
  std::lock_guard lk(mu_);
  std::erase(waiting_, &flag);
}

std::shared_ptr<RelayState> make_relay_state(const RemoteFiles& files) {
  return std::make_shared<RelayState>(files, load_remote_config(files));
}

std::pair<RemoteConfig, uint64_t> relay_config_copy(RelayState& state) {
  // The generation is read with the lock still held, so no save can slip between the two.
  auto lock = state.config.lock();
  if (!lock) return {RemoteConfig{}, state.config_generation.load()};
  return {**lock, state.config_generation.load()};
}

void set_relay_error(RelayState& state, std::string text) {
  auto lock = state.last_error.lock();
  if (lock) **lock = std::move(text);
}

}  // namespace velmo
