/*
 * Runs each session body on its own thread and keeps the thread beside a finished flag. The
 * wrapper raises that flag under the mutex as its last step, and later calls use it to join ended
 * threads or to wait with a limit.
 */
#include "agent/registry.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace velmo {

void SessionThreads::start(std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Held until the entry is stored, so even a body that returns at once cannot mark itself
  // finished before it is listed.
  std::lock_guard lk(mu_);
  reap_finished_locked();
  std::thread t([this, body = std::move(body), finished] {
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[agent] 会话线程异常结束：%s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[agent] 会话线程异常结束\n");
    }
    std::lock_guard done(mu_);
    finished->store(true);
    finished_.notify_all();
  });
  entries_.push_back(Entry{std::move(t), std::move(finished)});
}

void SessionThreads::reap_finished_locked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->finished->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void SessionThreads::join_all() {
  std::vector<Entry> taken;
  {
    // Joining happens after the lock is released, because each ending thread needs this mutex to
    // raise its flag.
    std::lock_guard lk(mu_);
    taken.swap(entries_);
  }
  for (auto& e : taken)
    if (e.thread.joinable()) e.thread.join();
}

bool SessionThreads::join_all_for(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // With no entries the condition holds at once and the result is true.
  const bool all = finished_.wait_for(lk, limit, [&] {
    return std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.finished->load(); });
  });
  reap_finished_locked();
  return all;
}

size_t SessionThreads::running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& e : entries_)
    if (!e.finished->load()) ++n;
  return n;
}

SessionThreads& session_threads() {
  static auto* threads = new SessionThreads();  // never destroyed: sessions may outlive static teardown
  return *threads;
}

}  // namespace velmo
