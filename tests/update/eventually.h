#pragma once
// Waits for a condition (never for a fixed time): true once it holds, false after 30 s.
#include <chrono>
#include <functional>
#include <thread>

namespace velmo::test {

inline bool eventually(const std::function<bool()>& cond) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace velmo::test
