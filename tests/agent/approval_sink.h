#pragma once
// A recording sink that can be asked: every approval request is recorded and answered by a script
// (a fixed answer, no channel at all, or held open for the test to answer from its own thread).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/recording_sink.h"
#include "tools/permissions.h"

namespace velmo::test {

class ApprovalSink : public fakes::RecordingSink {
 public:
  using fakes::RecordingSink::RecordingSink;

  // What request_approval does: no channel, a channel answered at once, or one left open.
  enum class Answer { no_channel, yes, no, hold };

  std::optional<ApprovalReceiver> request_approval(const ApprovalRequest& request) override {
    std::lock_guard lk(mu_);
    requests_.push_back(request);
    if (answer_ == Answer::no_channel) {
      cv_.notify_all();
      return std::nullopt;
    }
    auto rx = std::make_shared<OneShotAnswer>();
    if (answer_ == Answer::yes) rx->send(true);
    if (answer_ == Answer::no) rx->send(false);
    receivers_.push_back(rx);
    cv_.notify_all();
    return rx;
  }
  bool approved_before(const std::string& tool, const Json& input) override {
    std::lock_guard lk(mu_);
    return remembered_.contains(approval_signature(tool, input));
  }
  bool allow_unasked() override { return allow_unasked_; }

  void set_answer(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = a;
  }
  void set_allow_unasked(bool v) { allow_unasked_ = v; }
  void remember(const std::string& signature) {
    std::lock_guard lk(mu_);
    remembered_.insert(signature);
  }
  std::vector<ApprovalRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Waits for the n-th request's channel (1-based) and returns it; null on time-out.
  ApprovalReceiver wait_for_receiver(size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return receivers_.size() >= n; })) return nullptr;
    return receivers_[n - 1];
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_ = Answer::no;
  std::atomic<bool> allow_unasked_{false};
  std::set<std::string> remembered_;
  std::vector<ApprovalRequest> requests_;
  std::vector<ApprovalReceiver> receivers_;
};

}  // namespace velmo::test
