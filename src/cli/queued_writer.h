#pragma once
// Writes to a child's input without ever blocking the caller: what the pipe takes at once is
// written at once, the rest waits in a queue that a thread of the writer's own writes in order as
// the pipe drains. A pipe that lost its reader, or a queued write that failed, marks the writer
// failed; later sends answer that error.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velmo {

class QueuedWriter {
 public:
  // Takes `fd` (made non-blocking here). `max_queued`: bytes kept waiting at most; a send beyond it
  // keeps what fits and drops the rest.
  explicit QueuedWriter(int fd, std::size_t max_queued = static_cast<std::size_t>(-1));
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;
  // Stops the thread (dropping what still waits) and closes the descriptor.
  ~QueuedWriter();

  // Writes or queues all of `bytes`. Error: the text of the write error ("Broken pipe (os error
  // 32)"), now or from an earlier queued write.
  [[nodiscard]] std::expected<void, std::string> send(std::string_view bytes);
  // Bytes waiting in the queue.
  std::size_t queued() const;
  // Stops the thread and closes the descriptor; later sends fail.
  void close();

 private:
  void run();
  // Writes as much of the queue as the pipe takes; false when a write failed (error_ set).
  bool flush_locked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};  // wakes the thread out of its wait for room in the pipe
  std::size_t max_queued_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t front_done_ = 0;  // bytes of queue_.front() already written
  std::optional<std::string> error_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace velmo
