#pragma once
// The memory that reads of session logs running at once may hold, as one budget: each read takes a
// share as large as what it will hold (its log's text, its answer, the pieces in flight) before it
// starts, and gives it back when it ends. Reads take their shares in the order they asked; one that
// needs more than the whole budget waits until it can have all of it.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmo {

// Bytes the history reads of the process hold at most, all together.
inline constexpr uint64_t kHistoryReadBudgetBytes = 96ull << 20;

class ReadBudget {
 public:
  explicit ReadBudget(uint64_t bytes) : limit_(bytes) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  class Share {
   public:
    Share(Share&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
    Share& operator=(Share&&) = delete;
    ~Share() {
      if (budget_) budget_->give_back(bytes_);
    }
    uint64_t bytes() const { return bytes_; }

   private:
    friend class ReadBudget;
    Share(ReadBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    ReadBudget* budget_;
    uint64_t bytes_;
  };

  // Waits for `bytes` (at most the whole budget).
  Share take(uint64_t bytes);

  uint64_t limit() const { return limit_; }
  uint64_t in_use() const;
  // The most ever in use at once.
  uint64_t peak() const;
  // Reads waiting for their share now.
  uint64_t waiting() const;

 private:
  void give_back(uint64_t bytes);

  const uint64_t limit_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  uint64_t used_ = 0;
  uint64_t peak_ = 0;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

// The budget of the process.
ReadBudget& history_read_budget();

}  // namespace velmo
