/*
 * Runs posted work on two separate Asio pools, so queued heavy reads cannot use up the ordinary
 * threads. Both post methods wrap the work in guarded, which keeps exceptions away from Asio's
 * threads.
 */
#include "app/task_pool.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

namespace velmo {

struct TaskPool::Impl {
  explicit Impl(std::size_t n) : pool(n), heavy(kHeavyLaneThreads) {}
  asio::thread_pool pool;
  asio::thread_pool heavy;
};

namespace {

// An exception leaving `fn` is caught and logged.
auto guarded(std::move_only_function<void()> fn) {
  return [fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[task] %s\n", e.what());
    } catch (...) {
      std::fputs("[task] unknown failure\n", stderr);
    }
  };
}

}  // namespace

// Raises small requests to the minimum: 4 becomes 16, while 32 stays 32.
TaskPool::TaskPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max(threads, kMinTaskThreads))), threads_(std::max(threads, kMinTaskThreads)) {}

TaskPool::~TaskPool() { join(); }

void TaskPool::post(std::move_only_function<void()> fn) { asio::post(impl_->pool, guarded(std::move(fn))); }

void TaskPool::post_heavy(std::move_only_function<void()> fn) { asio::post(impl_->heavy, guarded(std::move(fn))); }

void TaskPool::join() {
  // The heavy lane ends first, while the ordinary pool still runs, so heavy work may post ordinary
  // work up to its end.
  impl_->heavy.join();
  impl_->pool.join();
}

TaskPool& task_pool() {
  // hardware_concurrency may return 0 when the count is unknown; the maximum covers that too.
  static TaskPool* pool = new TaskPool(std::max<std::size_t>(kMinTaskThreads, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace velmo
