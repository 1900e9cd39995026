/*
 * Keeps what a session reports in memory and hands out copies to the test. Each reporting call
 * appends to one ordered call list, and some also feed a list or text of their own. One mutex
 * guards all of it, so a test can read while another thread reports. Questions put to the sink get
 * a fixed refusal or no answer.
 */
#pragma once
// An EventSink that records every call, for assertions on what a session reported.
#include <mutex>
#include <string>
#include <vector>

#include "protocol/event_sink.h"

namespace velmo::fakes {

class RecordingSink : public EventSink {
 public:
  struct Event {
    std::string kind, sub;
    Json raw;
  };
  // One call in order: "event:<kind>", "stderr", "delta:<kind>", "reset", "exit".
  struct Call {
    std::string what;
    std::string text;  // stderr line, delta text, event raw dump
  };

  explicit RecordingSink(std::string key = "test-session") : key_(std::move(key)) {}

  void event(const std::string& kind, const std::string& sub, Json raw) override {
    std::lock_guard lk(mu_);
    // The dump must come before the move below, which leaves raw without its content.
    calls_.push_back({"event:" + kind, raw.dump()});
    events_.push_back({kind, sub, std::move(raw)});
  }
  void stderr_line(const std::string& line) override {
    std::lock_guard lk(mu_);
    calls_.push_back({"stderr", line});
    stderr_.push_back(line);
  }
  // Only the reason is kept; the exit code is dropped.
  void exit(std::optional<int32_t>, const std::string& reason) override {
    std::lock_guard lk(mu_);
    calls_.push_back({"exit", reason});
  }
  // Needs no lock: the key is set in the constructor and not changed afterwards.
  const std::string& session_key() const override { return key_; }
  std::optional<ApprovalReceiver> request_approval(const ApprovalRequest&) override { return std::nullopt; }
  bool approved_before(const std::string&, const Json&) override { return false; }
  void delta(const std::string& kind, const std::string& text) override {
    std::lock_guard lk(mu_);
    calls_.push_back({"delta:" + kind, text});
    // Other kinds are logged and counted but add to neither text.
    if (kind == "text") text_ += text;
    if (kind == "thinking") thinking_ += text;
    ++delta_count_;
  }
  // Clears the streamed text but not the history. After delta "a", a reset and delta "b" of kind
  // "text", streamed_text() is "b", delta_count() is 2 and calls() has three entries.
  void delta_reset() override {
    std::lock_guard lk(mu_);
    calls_.push_back({"reset", ""});
    text_.clear();
    thinking_.clear();
    ++reset_count_;
  }
  bool allow_unasked() override { return false; }

  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> stderr_lines() const {
    std::lock_guard lk(mu_);
    return stderr_;
  }
  // Text and thinking streamed since the last reset.
  std::string streamed_text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  std::string streamed_thinking() const {
    std::lock_guard lk(mu_);
    return thinking_;
  }
  size_t delta_count() const {
    std::lock_guard lk(mu_);
    return delta_count_;
  }
  size_t reset_count() const {
    std::lock_guard lk(mu_);
    return reset_count_;
  }

 private:
  std::string key_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<Call> calls_;
  std::vector<std::string> stderr_;
  std::string text_, thinking_;
  size_t delta_count_ = 0, reset_count_ = 0;
};

}  // namespace velmo::fakes
