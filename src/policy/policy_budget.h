#pragma once
// What one judgement of a command text may spend. All its nested texts, re-reads, candidate commands
// and runner words draw from the same budget, passed by pointer: work in a unit that does not depend
// on the machine (bytes read, words examined, bytes of words and commands formed) and memory held by
// the evaluator's state and what it forms. A spent budget, or a raised stop flag, ends the judging.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>

#include "policy/policy.h"

namespace velmo::policy_detail {

// Work allowed per byte of the judged text, and once more for any text.
inline constexpr size_t kWorkPerByte = 24;
inline constexpr size_t kWorkBase = size_t{1} << 21;
// Work per byte of reading a text (lexing it, lower-casing it, the whole-text rules): more than a
// byte of words formed, so that a text read again and again spends the budget as fast as it costs.
inline constexpr size_t kReadCost = 16;
// Work per byte of judging one command (locating its program, the whole-text rules over its words).
inline constexpr size_t kJudgeCost = 8;
// Bytes the scripts read, the evaluator's state and its formed words may hold at once.
inline constexpr size_t kMemoryLimit = size_t{32} << 20;

class Budget {
 public:
  Budget(size_t work_limit, size_t memory_limit, const std::atomic<bool>* stop = nullptr)
      : work_limit_(work_limit), memory_limit_(memory_limit), stop_(stop) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Counts `units` of work; false once the budget is spent or the stop flag is raised.
  bool spend(size_t units) {
    if (spent_) return false;
    work_ += units;
    if (work_ > work_limit_) spent_ = true;
    if (stop_ && stop_->load(std::memory_order_relaxed)) spent_ = stopped_ = true;
    return !spent_;
  }
  // Holds `bytes` more; false (and spent) when that passes the memory limit.
  bool hold(size_t bytes) {
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    if (held_ > memory_limit_) spent_ = true;
    return !spent_;
  }
  void release(size_t bytes) { held_ -= std::min(bytes, held_); }
  // Work and memory both: what forming `bytes` of words costs.
  bool take(size_t bytes) {
    const bool work = spend(bytes);
    const bool memory = hold(bytes);
    return work && memory;
  }

  bool spent() const { return spent_; }
  bool stopped() const { return stopped_; }
  size_t work() const { return work_; }
  size_t peak() const { return peak_; }

  int candidates = 512;    // candidate commands that may still be judged
  bool rereading = false;  // the rest after an inexact spot is being read: it is not read again itself
  int in_code = 0;         // program code is being judged: its words and strings are text, not an unknown program's commands

 private:
  size_t work_limit_;
  size_t memory_limit_;
  const std::atomic<bool>* stop_;
  size_t work_ = 0;
  size_t held_ = 0;
  size_t peak_ = 0;
  bool spent_ = false;
  bool stopped_ = false;
};

// Bytes held from a budget for as long as this lives.
class Held {
 public:
  explicit Held(Budget* budget) : budget_(budget) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (budget_) budget_->release(bytes_);
  }
  // Work and memory for `bytes` more; true without a budget.
  bool take(size_t bytes) {
    if (!budget_) return true;
    bytes_ += bytes;
    return budget_->take(bytes);
  }
  // Memory only, for `bytes` more.
  bool hold(size_t bytes) {
    if (!budget_) return true;
    bytes_ += bytes;
    return budget_->hold(bytes);
  }
  void give_back(size_t bytes) {
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
    if (budget_) budget_->release(bytes);
  }

 private:
  Budget* budget_;
  size_t bytes_ = 0;
};

// One judgement with its cost.
struct Judgement {
  PolicyVerdict verdict;
  size_t work = 0;        // units of work spent
  size_t peak_bytes = 0;  // the most bytes held at once
  bool inline_seen = false;
};
// Judges `text` from `depth` within the budget its length allows (`work_base` and kWorkPerByte per
// byte); a raised `stop` ends the judging (with Ask, unless a refusal was already found).
Judgement classify_with_budget(std::string_view text, const std::atomic<bool>* stop = nullptr, uint8_t depth = 0,
                               size_t work_base = kWorkBase);

// A refusal found by reading the words flat: quotes and escapes removed at every level at once, then
// every word tried as the program of the words after it against the refusal tables, and the whole
// flattened text against the whole-text rules. For what is too deep or too long to read through.
std::optional<PolicyVerdict> refused_anywhere(std::string_view text);

}  // namespace velmo::policy_detail
