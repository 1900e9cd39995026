/*
 * Admits reads in ticket order under one mutex and condition variable: a caller sleeps until its
 * number is being served and its bytes fit.
 */
#include "history/read_budget.h"

#include <algorithm>

namespace velmo {

ReadBudget::Share ReadBudget::take(uint64_t bytes) {
  // Without this clamp a request above the limit could never fit and would block every ticket
  // behind it.
  bytes = std::min(bytes, limit_);
  std::unique_lock lk(mu_);
  const uint64_t ticket = next_ticket_++;
  changed_.wait(lk, [&] { return serving_ == ticket && used_ + bytes <= limit_; });
  ++serving_;
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  changed_.notify_all();  // the next in line may fit beside this one
  return Share(this, bytes);
}

void ReadBudget::give_back(uint64_t bytes) {
  std::lock_guard lk(mu_);
  used_ -= bytes;
  changed_.notify_all();
}

uint64_t ReadBudget::in_use() const {
  std::lock_guard lk(mu_);
  return used_;
}

uint64_t ReadBudget::peak() const {
  std::lock_guard lk(mu_);
  return peak_;
}

uint64_t ReadBudget::waiting() const {
  std::lock_guard lk(mu_);
  return next_ticket_ - serving_;
}

ReadBudget& history_read_budget() {
  static auto* budget = new ReadBudget(kHistoryReadBudgetBytes);
  return *budget;
}

}  // namespace velmo
