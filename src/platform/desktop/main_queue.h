#pragma once
// The one FIFO through which everything bound for the main loop passes: events for the page,
// answers, and posted work. Any thread pushes; the main loop drains in push order. `wake` is
// called when the queue turns non-empty (the shell schedules a drain on its loop).
#include <deque>
#include <functional>
#include <mutex>

namespace velmo::desktop {

class MainQueue {
 public:
  explicit MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  void push(std::function<void()> fn) {
    bool was_empty;
    {
      std::lock_guard lk(mu_);
      was_empty = items_.empty() && !draining_;
      items_.push_back(std::move(fn));
    }
    if (was_empty && wake_) wake_();
  }

  // Runs everything queued, including what the items themselves queue meanwhile. Main loop only.
  void drain() {
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lk(mu_);
        if (items_.empty()) {
          draining_ = false;
          return;
        }
        draining_ = true;
        batch.swap(items_);
      }
      for (auto& fn : batch) fn();
    }
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> items_;
  bool draining_ = false;
  std::function<void()> wake_;
};

}  // namespace velmo::desktop
