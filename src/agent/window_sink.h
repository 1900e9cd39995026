#pragma once
// The event sinks of agent sessions: `WindowSink` (window sessions: window events through the
// EventBus plus the session log), `SilentSink` (sub-agents: nothing), and the task-state events.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "agent/approvals.h"
#include "agent/registry.h"
#include "core/clock.h"
#include "history/log_writer.h"
#include "protocol/event_bus.h"
#include "protocol/event_sink.h"
#include "protocol/session_event.h"

namespace velmo {

class WindowSink : public EventSink {
 public:
  // `seq_start`: 0 for a new session (first event numbered 1), the number of records already in the
  // log for a resumed one. `approvals` may be null (no approval can then be asked).
  WindowSink(EventBus& bus, ApprovalMaps* approvals, std::string key, std::filesystem::path log_path,
             MonoInstant started, uint64_t seq_start = 0);
  // Writes what the log still lacks, when it can, and keeps the rest beside the log for the next
  // start or resume (history/log_writer.h); says so when even that fails.
  ~WindowSink() override;

  // Window "session-event", then the same bytes plus "\n" appended to the session log. A record the
  // log cannot take is held and written before the next one; each time the log stops taking records,
  // and the first time in such a spell that one has to be dropped, the session says so on its stderr
  // line. Where records were dropped, the log gets a notice record saying how many are missing.
  void event(const std::string& kind, const std::string& sub, Json raw) override;
  // Window "session-stderr", then the diagnostics log under the session key.
  void stderr_line(const std::string& line) override;
  // Window "session-exit", then "[exit] code=Some(n) reason" / "code=None" in the diagnostics log.
  void exit(std::optional<int32_t> code, const std::string& reason) override;
  const std::string& session_key() const override { return key_; }
  // Registers the question in the approval maps (replacing one under the same id) and shows it.
  std::optional<ApprovalReceiver> request_approval(const ApprovalRequest& request) override;
  // Whether the session remembered an approval for the call's signature and may honour it here; a
  // yes is reported as the event "approval" / "cached".
  bool approved_before(const std::string& tool, const Json& input) override;
  void delta(const std::string& kind, const std::string& text) override;
  void delta_reset() override;
  bool allow_unasked() override { return true; }

  uint64_t last_seq() const { return seq_.load(); }
  const std::filesystem::path& log_path() const { return log_.path(); }

 private:
  std::string gap_note(std::size_t missing) const;

  EventBus& bus_;
  ApprovalMaps* approvals_;
  const std::string key_;
  SessionLogWriter log_;
  const MonoInstant started_;
  std::atomic<uint64_t> seq_;
  // Keeps numbering, window order and log order the same when several threads report at once.
  std::mutex event_mu_;
};

// Sub-agents report nothing; their key is empty and they never ask the user.
class SilentSink : public EventSink {
 public:
  void event(const std::string&, const std::string&, Json) override {}
  void stderr_line(const std::string&) override {}
  void exit(std::optional<int32_t>, const std::string&) override {}
  const std::string& session_key() const override { return key_; }
  std::optional<ApprovalReceiver> request_approval(const ApprovalRequest&) override { return std::nullopt; }
  bool approved_before(const std::string&, const Json&) override { return false; }
  void delta(const std::string&, const std::string&) override {}
  void delta_reset() override {}
  bool allow_unasked() override { return false; }

 private:
  const std::string key_;
};

// Milliseconds from `start` to `now` (0 when the clock reads earlier).
uint64_t elapsed_ms(MonoInstant start, MonoInstant now);

// Task states 1..6: reading, editing, waiting_model, retrying, waiting_confirm, done.
enum class TaskState : int { reading = 1, editing, waiting_model, retrying, waiting_confirm, done };
// "task_state" event with raw {type, state, label, detail}.
void emit_task_state(EventSink& sink, TaskState state, const std::string& detail = {});
void emit_waiting_confirm(EventSink& sink, const std::string& detail);

}  // namespace velmo
