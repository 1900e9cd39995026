#pragma once
// A value behind its own mutex, with a poisoned flag: a holder that leaves its locked section by an
// exception marks the value poisoned, and later users are told so instead of seeing a half-changed
// value. Users that must act regardless (shutdown) can still take the lock.
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace velmo {

// What a user of shared application state is told when a lock is poisoned.
inline constexpr const char* kStateLockBroken = "会话状态锁已损坏，请重启应用";

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(&g), lk_(g.mu_), uncaught_(std::uncaught_exceptions()) {}
    Lock(Lock&& o) noexcept : g_(std::exchange(o.g_, nullptr)), lk_(std::move(o.lk_)), uncaught_(o.uncaught_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (g_ && lk_.owns_lock() && std::uncaught_exceptions() > uncaught_) g_->poisoned_ = true;
    }
    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }
    // Whether the value was poisoned when (or since) this lock was taken.
    bool poisoned() const { return g_->poisoned_; }
    // Marks the value poisoned (a holder that knows it left the value inconsistent).
    void poison() { g_->poisoned_ = true; }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lk_;
    int uncaught_;
  };

  // The lock, or kStateLockBroken when the value is poisoned (the lock is then released again).
  [[nodiscard]] std::expected<Lock, std::string> lock() {
    Lock l(*this);
    if (l.poisoned()) return std::unexpected(std::string(kStateLockBroken));
    return l;
  }
  // The lock whatever the poisoned flag says; the caller checks `poisoned()` itself.
  Lock lock_anyway() { return Lock(*this); }

  bool poisoned() const {
    std::lock_guard lk(mu_);
    return poisoned_;
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace velmo
