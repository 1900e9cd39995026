#pragma once
// The headless evaluation run: one agent turn in a sandbox folder, every event appended to a log
// file, nobody asked to approve anything, and the outcome told by the exit code.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/session_config.h"
#include "agent/turn.h"
#include "core/clock.h"
#include "protocol/event_sink.h"

namespace velmo {

inline constexpr const char* kEvalSessionKey = "eval";
inline constexpr uint64_t kEvalContextWindow = 128000;
inline constexpr uint32_t kEvalSegments = 1;  // rounds per segment: kEvalRoundsPerSegment (turn.h)

// The run's sink: events to the log file (reopened for each line, so the log can be read while the
// run goes on), "[stderr] " and "[exit] " lines to the console; every call runs unasked.
class EvalSink : public EventSink {
 public:
  explicit EvalSink(std::filesystem::path log_path);

  // `emit_eval_event`: one line appended to the log; a log that cannot be opened loses it quietly.
  void event(const std::string& kind, const std::string& sub, Json raw) override;
  void stderr_line(const std::string& line) override;
  void exit(std::optional<int32_t> code, const std::string& reason) override;
  const std::string& session_key() const override { return key_; }
  std::optional<ApprovalReceiver> request_approval(const ApprovalRequest&) override { return std::nullopt; }
  bool approved_before(const std::string&, const Json&) override { return false; }
  void delta(const std::string&, const std::string&) override {}
  void delta_reset() override {}
  bool allow_unasked() override { return true; }

 private:
  const std::string key_ = kEvalSessionKey;
  const std::filesystem::path log_path_;
  const MonoInstant started_;
  std::atomic<uint64_t> seq_{0};
};

// The run's configuration: endpoint, key and model from the settings; the sandbox as work folder;
// built-in prices, a 128000-token window and the standard permission level whatever the settings say.
SessionConfig eval_session_config(const Settings& settings, const std::filesystem::path& sandbox);

// One turn on the calling thread; 0 when it ended cleanly, 3 when it ended with an error text, 1 when
// no HTTP client could be made.
int eval_turn(const std::filesystem::path& log_path, const SessionConfig& config, const std::string& prompt);

// "--eval-run <sandbox> <log path> <prompt>...": the checks, then `eval_turn`. Returns the exit code.
int eval_run_main(const std::vector<std::string>& args);

}  // namespace velmo
