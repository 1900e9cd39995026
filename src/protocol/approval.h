#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/message.h"

namespace velmo {

struct ToolAssessment;  // policy/assessment.h

// One question to the user; field order is the key order of the "session-approval" payload.
struct ApprovalRequest {
  std::string id;
  std::string key;
  std::string tool;
  Json input;
  std::string reason;
  std::string level;
  std::string level_label;
  std::string tool_use_id;
  // Not shown: how the asking side assessed the call. It stays with the stored question, so an
  // answer that remembers the call takes it from here instead of assessing the call again.
  std::shared_ptr<const ToolAssessment> assessment;

  OrderedJson to_json() const {
    OrderedJson j;
    j["id"] = id;
    j["key"] = key;
    j["tool"] = tool;
    j["input"] = input;
    j["reason"] = reason;
    j["level"] = level;
    j["level_label"] = level_label;
    j["tool_use_id"] = tool_use_id;
    return j;
  }
};

// A one-shot channel carrying one yes/no answer. The sender side may be dropped without sending
// (`close`), which ends the wait with no answer.
class OneShotAnswer {
 public:
  // Delivers the answer; returns false when one was already delivered or the channel is closed.
  bool send(bool value) {
    std::lock_guard lk(mu_);
    if (done_) return false;
    value_ = value;
    done_ = true;
    cv_.notify_all();
    return true;
  }
  // Ends the wait without an answer.
  void close() {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    cv_.notify_all();
  }
  // Waits up to `timeout_ms` (polling wakes are the caller's business); returns the answer, or
  // nothing when closed or still waiting. `finished` tells the two apart.
  std::optional<bool> wait_for_ms(long timeout_ms, bool* finished = nullptr) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return done_; });
    if (finished) *finished = done_;
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<bool> value_;
};

using ApprovalReceiver = std::shared_ptr<OneShotAnswer>;

}  // namespace velmo
