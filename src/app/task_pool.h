#pragma once
// The runtime that "task" commands and background work of the window application run on: one
// Asio thread pool of at least 16 threads. Its bodies may block.
//
// Reads that grow with the user's data (a long log, a large diff) go to a lane of their own with
// a few threads: queued there they wait their turn without holding threads of the pool, so a light
// command never waits behind them.
#include <cstddef>
#include <functional>
#include <memory>

namespace velmo {

inline constexpr std::size_t kMinTaskThreads = 16;
inline constexpr std::size_t kHeavyLaneThreads = 2;

class TaskPool {
 public:
  explicit TaskPool(std::size_t threads = kMinTaskThreads);
  ~TaskPool();  // waits for the queued work
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `fn` on a worker; nobody waits for it. An exception leaving `fn` is caught and logged.
  void post(std::move_only_function<void()> fn);
  // The same on the lane of heavy reads: at most kHeavyLaneThreads of them run at a time.
  void post_heavy(std::move_only_function<void()> fn);
  // Waits until every queued piece of work has finished.
  void join();
  std::size_t size() const { return threads_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t threads_;
};

// The process-wide pool of the window application, made on first use, never destroyed.
TaskPool& task_pool();

}  // namespace velmo
