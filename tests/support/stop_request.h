#pragma once
// How the test programs (velmo-testhost, velmo-fake-model) end: SIGTERM, SIGINT or the end of their
// standard input. Call block_stop_signals() first thing in main, before any thread starts, so every
// thread inherits the blocked set; wait_for_stop_request() then returns once one of them happened.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmo::test_support {

inline sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

inline void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

inline void wait_for_stop_request() {
  static std::mutex mu;
  static std::condition_variable cv;
  static bool stop = false;
  auto request = [] {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
  };
  std::thread([request] {
    const sigset_t set = stop_signal_set();
    int sig = 0;
    sigwait(&set, &sig);
    request();
  }).detach();
  std::thread([request] {
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    request();
  }).detach();
  std::unique_lock lk(mu);
  cv.wait(lk, [] { return stop; });
}

}  // namespace velmo::test_support
