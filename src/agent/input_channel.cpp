/*
 * Passes messages between threads through one queue guarded by a mutex, with a condition variable
 * to wake a waiting receiver. Two flags close the ends separately: closing the sending side leaves
 * queued messages readable, while closing the receiving side discards them. Both handles share
 * ownership of the channel.
 */
#include "agent/input_channel.h"

namespace velmo {

bool InputChannel::send(InputMessage message) {
  {
    std::lock_guard lk(mu_);
    if (receiving_closed_ || sending_closed_) return false;
    queue_.push_back(std::move(message));
  }
  cv_.notify_all();
  return true;
}

std::optional<InputMessage> InputChannel::recv() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !queue_.empty() || sending_closed_; });
  // An empty queue here means sending was closed, so messages queued before the close still come
  // out first.
  if (queue_.empty()) return std::nullopt;
  InputMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<InputMessage> InputChannel::try_recv() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return std::nullopt;
  InputMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void InputChannel::close_sending() {
  {
    std::lock_guard lk(mu_);
    sending_closed_ = true;
  }
  cv_.notify_all();
}

void InputChannel::close_receiving() {
  std::lock_guard lk(mu_);
  receiving_closed_ = true;
  queue_.clear();
}

bool InputChannel::sending_closed() const {
  std::lock_guard lk(mu_);
  return sending_closed_;
}

InputPair make_input_channel() {
  auto ch = std::make_shared<InputChannel>();
  return InputPair{std::make_shared<InputSender>(ch), InputReceiver(ch)};
}

}  // namespace velmo
