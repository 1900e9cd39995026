/*
 * Splits writing between the sending thread and a thread started on first need, with one mutex
 * over the queue, the error and the descriptor. A send writes directly while the queue is empty;
 * once the pipe refuses bytes, they and later sends go through the queue until it drains, which
 * keeps the order. The thread sleeps on the condition variable while nothing waits, and in poll,
 * without the lock, while the pipe is full. A failed write keeps its error for good. Closing ends
 * both sleeps and joins the thread before the descriptors go.
 */
#include "cli/queued_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.h"

namespace velmo {

namespace {

// One write; the bytes taken, or -1 with errno (EAGAIN when the pipe is full).
ssize_t write_some(int fd, std::string_view bytes) {
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

QueuedWriter::QueuedWriter(int fd, std::size_t max_queued) : fd_(fd), max_queued_(max_queued) {
  // A write to a child that has gone must answer an error, not end this process.
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  // The other status flags are kept. Without O_NONBLOCK a full pipe would hold send() inside
  // write() with the lock taken, instead of answering EAGAIN.
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

QueuedWriter::~QueuedWriter() { close(); }

void QueuedWriter::close() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    // A repeat, such as the destructor after an explicit close(), ends here.
    if (closing_) return;
    closing_ = true;
    if (wake_[1] >= 0) {
      const char c = 0;
      [[maybe_unused]] ssize_t w = ::write(wake_[1], &c, 1);
    }
    // Moved out so that the join happens without the lock: run() must take it again to see
    // closing_.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
  std::lock_guard lk(mu_);
  for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  queue_.clear();
  queued_bytes_ = 0;
}

std::size_t QueuedWriter::queued() const {
  std::lock_guard lk(mu_);
  return queued_bytes_;
}

bool QueuedWriter::flush_locked() {
  while (!queue_.empty()) {
    const std::string& front = queue_.front();
    // A write may take only part of the front: of 100 bytes with 60 taken, front_done_ is 60 and
    // the next write begins at offset 60.
    const ssize_t n = write_some(fd_, std::string_view(front).substr(front_done_));
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      error_ = os_error_text(errno);
      queue_.clear();
      queued_bytes_ = 0;
      front_done_ = 0;
      return false;
    }
    if (n == 0) {
      error_ = "failed to write whole buffer";
      queue_.clear();
      queued_bytes_ = 0;
      front_done_ = 0;
      return false;
    }
    front_done_ += static_cast<std::size_t>(n);
    queued_bytes_ -= static_cast<std::size_t>(n);
    if (front_done_ == front.size()) {
      queue_.pop_front();
      front_done_ = 0;
    }
  }
  return true;
}

std::expected<void, std::string> QueuedWriter::send(std::string_view bytes) {
  std::unique_lock lk(mu_);
  if (error_) return std::unexpected(*error_);
  if (closing_ || fd_ < 0) return std::unexpected(os_error_text(EPIPE));
  if (bytes.empty()) return {};
  if (queue_.empty()) {
    // Nothing waits: write straight away, keeping only what the pipe did not take.
    while (!bytes.empty()) {
      const ssize_t n = write_some(fd_, bytes);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        error_ = os_error_text(errno);
        return std::unexpected(*error_);
      }
      if (n == 0) {
        error_ = "failed to write whole buffer";
        return std::unexpected(*error_);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (bytes.empty()) return {};
  }
  // With a limit of 10 and 7 bytes queued, room is 3: a send of 5 keeps its first 3 bytes and
  // still answers success.
  const std::size_t room = max_queued_ > queued_bytes_ ? max_queued_ - queued_bytes_ : 0;
  if (bytes.size() > room) bytes = bytes.substr(0, room);
  if (bytes.empty()) return {};
  queue_.emplace_back(bytes);
  queued_bytes_ += bytes.size();
  if (!thread_.joinable()) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      error_ = os_error_text(errno);
      queue_.clear();
      queued_bytes_ = 0;
      return std::unexpected(*error_);
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      error_ = os_error_text(EAGAIN);
      queue_.clear();
      queued_bytes_ = 0;
      return std::unexpected(*error_);
    }
  }
  lk.unlock();
  cv_.notify_all();
  return {};
}

void QueuedWriter::run() {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return closing_ || (!queue_.empty() && !error_); });
    if (closing_) return;
    if (!flush_locked() || queue_.empty()) continue;
    // The pipe is full: wait for room (or the close) without holding the lock.
    const int fd = fd_;
    // Both descriptors stay open through the unlocked poll, since close() joins this thread before
    // closing them. The wake byte is not read back, as it is written only when closing.
    const int wake = wake_[0];
    lk.unlock();
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    lk.lock();
  }
}

}  // namespace velmo
