#pragma once
// Records of live agent sessions and waiting approvals as the application state holds them, and the
// threads the sessions run on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/input_channel.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "protocol/approval.h"
#include "protocol/message.h"

namespace velmo {

// One registered agent session, held under its session key in `agents`. Nothing else keeps a copy:
// dropping the handle drops the only sending share of the session's channel, which ends the session
// thread once it is idle.
struct AgentHandle {
  std::string key;
  std::filesystem::path log_path;
  MonoInstant started{};
  std::shared_ptr<InputSender> input;
  // Raised by interrupt, stop and shutdown; read and cleared by the session thread.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Older names the application's shutdown code still uses: `interrupt` is the same flag as `stop`,
  // and `sender` is any further share that must go when the handle goes.
  std::shared_ptr<std::atomic<bool>> interrupt = stop;
  std::shared_ptr<void> sender;
};

// A tool approval waiting for the user. Releasing it without an answer closes the channel, so the
// waiting turn ends its wait with no answer.
class PendingApproval {
 public:
  PendingApproval() = default;
  PendingApproval(std::string key, ApprovalReceiver answer) : key_(std::move(key)), answer_(std::move(answer)) {}
  PendingApproval(PendingApproval&&) noexcept = default;
  PendingApproval& operator=(PendingApproval&& o) noexcept {
    if (this != &o) {
      release();
      key_ = std::move(o.key_);
      answer_ = std::move(o.answer_);
    }
    return *this;
  }
  ~PendingApproval() { release(); }

  const std::string& key() const { return key_; }
  // Delivers the user's answer; false when there is no channel or it was already answered.
  bool answer(bool allow) {
    if (!answer_) return false;
    bool sent = answer_->send(allow);
    answer_.reset();
    return sent;
  }

 private:
  void release() {
    if (answer_) answer_->close();
    answer_.reset();
  }
  std::string key_;
  ApprovalReceiver answer_;
};

using AgentMap = std::map<std::string, AgentHandle>;
using PendingApprovalMap = std::map<std::string, PendingApproval>;
// Session key -> the remembered approvals (`remembered_approval_key`: signature and assessment).
using RememberedApprovalMap = std::map<std::string, std::set<std::string>>;
// Approval id -> a copy of the request (its key names the session), with the assessment it was asked on.
using ApprovalInputMap = std::map<std::string, ApprovalRequest>;

// The threads of agent sessions. Each session runs on a thread of its own that ends by itself when
// its channel closes (stop, replacement, shutdown); `join_all` waits for every one of them.
class SessionThreads {
 public:
  SessionThreads() = default;
  ~SessionThreads() { join_all(); }
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;

  // Runs `body` on a new thread. Threads that have finished are joined here first.
  void start(std::function<void()> body);
  // Waits for every started thread.
  void join_all();
  // Waits at most `limit` for every started thread to finish, joins those that did; true when all did.
  bool join_all_for(std::chrono::milliseconds limit);
  // Threads started and not yet finished.
  size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reap_finished_locked();
  mutable std::mutex mu_;
  std::condition_variable finished_;
  std::vector<Entry> entries_;
};

// The process-wide set the window application's sessions run on.
SessionThreads& session_threads();

}  // namespace velmo
