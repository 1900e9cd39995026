#pragma once
// The unbounded channel that carries a session's user messages from `agent_send` to the session
// thread. One sending share (held by the session's AgentHandle) and one receiving end (held by the
// session thread). Dropping the sending share closes the channel: the receiver drains what is left
// and then sees the end. Dropping the receiver makes every later send fail.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/session_config.h"

namespace velmo {

class InputChannel {
 public:
  // false: the receiving end is gone (the session thread has ended); the message is dropped.
  bool send(InputMessage message);
  // Waits for the next message; none when the channel is closed and empty.
  std::optional<InputMessage> recv();
  // The next waiting message without waiting.
  std::optional<InputMessage> try_recv();

  void close_sending();
  void close_receiving();
  bool sending_closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<InputMessage> queue_;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
};

// The sending share of a session's channel; the channel closes for sending when it is destroyed.
class InputSender {
 public:
  explicit InputSender(std::shared_ptr<InputChannel> channel) : channel_(std::move(channel)) {}
  ~InputSender() { channel_->close_sending(); }
  InputSender(const InputSender&) = delete;
  InputSender& operator=(const InputSender&) = delete;
  bool send(InputMessage message) { return channel_->send(std::move(message)); }

 private:
  std::shared_ptr<InputChannel> channel_;
};

// The receiving end; the channel refuses sends once it is destroyed.
class InputReceiver {
 public:
  explicit InputReceiver(std::shared_ptr<InputChannel> channel) : channel_(std::move(channel)) {}
  ~InputReceiver() {
    if (channel_) channel_->close_receiving();
  }
  InputReceiver(InputReceiver&& o) noexcept = default;
  InputReceiver& operator=(InputReceiver&&) = delete;
  InputReceiver(const InputReceiver&) = delete;

  std::optional<InputMessage> recv() { return channel_->recv(); }
  std::optional<InputMessage> try_recv() { return channel_->try_recv(); }

 private:
  std::shared_ptr<InputChannel> channel_;
};

struct InputPair {
  std::shared_ptr<InputSender> sender;
  InputReceiver receiver;
};
InputPair make_input_channel();

}  // namespace velmo
