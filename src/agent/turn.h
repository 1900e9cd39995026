#pragma once
// One turn of an agent session: the user's message goes into the conversation, then the model is
// called in rounds (each round: queued messages, context upkeep, the request, the answer checks, the
// tool round) until it answers without tool calls, a limit is reached, the user stops, or a failure
// ends the turn. Every step is reported through the session's EventSink.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/approvals.h"
#include "agent/input_channel.h"
#include "agent/session_config.h"
#include "core/clock.h"
#include "http/client.h"
#include "protocol/event_sink.h"
#include "protocol/message.h"
#include "providers/stream_request.h"
#include "tools/tool_context.h"

namespace velmo {

// The tool set of a turn: 0 main agent, 1 read-only sub-agent, 2 writing sub-agent.
enum class ToolMode : uint8_t { main = 0, readonly_subagent = 1, write_subagent = 2 };

// Round limits of the three callers.
inline constexpr uint32_t kSessionRoundsPerSegment = 60;
inline constexpr uint32_t kSessionSegments = 3;
inline constexpr uint32_t kEvalRoundsPerSegment = 60;
inline constexpr uint32_t kSubagentRoundsPerSegment = 20;

inline constexpr uint32_t kInitialMaxTokens = 64000;
inline constexpr uint64_t kClearThresholdCap = 120000;
inline constexpr uint64_t kCompactThresholdCap = 200000;
inline constexpr size_t kToolResultsKeptUncleared = 5;
inline constexpr const char* kClearedToolResultText = "（已清理：这条工具结果不再需要，调用记录仍保留）";

// What a turn hands back; the session thread turns it into the "result" event.
struct TurnOutcome {
  std::optional<double> cost;
  std::string turn_text;
  std::optional<std::string> end_text;
  // The stop flag was up when the turn ended: the user stopped it, whatever it had written. The
  // session shows such a turn as stopped, not as failed; a sub-agent's parent still reads end_text.
  bool stopped = false;
  uint64_t ttft_ms = 0;
  uint64_t duration_ms = 0;
  uint64_t input_tokens = 0;
  uint64_t cache_read_input_tokens = 0;
  uint64_t output_tokens = 0;
  uint32_t num_turns = 0;
  uint32_t tool_calls = 0;
  uint32_t compactions = 0;
  bool cost_in_cny = false;
  CostSource cost_source = CostSource::fallback;
};

// Per-turn state, reset at every turn start.
struct TurnState {
  uint32_t rounds_in_segment = 0;
  uint32_t segment = 1;
  uint32_t total_rounds = 0;
  uint32_t tool_calls = 0;
  uint32_t compactions = 0;
  uint32_t max_tokens_current = kInitialMaxTokens;
  uint32_t max_tokens_cap = kInitialMaxTokens;
  bool max_tokens_lowered = false;
  uint8_t thinking_raises = 0;
  bool overflow_trimmed = false;
  bool paused = false;
  std::string turn_text;
  std::optional<std::string> end_text;
  uint64_t input_tokens = 0;
  uint64_t cache_read_input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t ttft_ms = 0;

  // Takes one off the round counters so a repeated request does not count as a round.
  void set_back_round() {
    if (rounds_in_segment > 0) --rounds_in_segment;
    if (total_rounds > 0) --total_rounds;
  }
};

// Everything a turn works with; all of it is lent by the caller for the turn.
struct TurnInputs {
  const std::string& system_prompt;
  EventSink& sink;
  BackgroundAgents* background = nullptr;  // session thread only
  InputReceiver* queue = nullptr;          // session thread only
  http::Client& client;
  const SessionConfig& config;
  std::vector<Message>& history;
  const InputMessage& message;
  std::shared_ptr<std::atomic<bool>> stop;
  uint32_t rounds_per_segment = kSessionRoundsPerSegment;
  uint32_t segment_count = kSessionSegments;
  ToolMode mode = ToolMode::main;
  // The session's own tool state (shared with its sub-agents).
  std::shared_ptr<SessionToolState> tool_state;
  // The model client's waits (tests pass shorter ones).
  providers::StreamLimits stream_limits = {};
  // A sub-agent's keys, its sink having none: `tool_key` is the parent session's key, under which its
  // tools keep their plan and scope. `journal_key` names the turn's tool journal (a sub-agent's is
  // made from its parent's, `next_subagent_key`). Empty: the sink's key.
  std::string tool_key = {};
  std::string journal_key = {};
  // A share of `client` that sub-agents running in the background may keep; without one they get a
  // client of their own with the same options.
  std::shared_ptr<http::Client> client_share = nullptr;
  // How long a tool approval waits for the user (tests pass shorter ones).
  std::chrono::milliseconds approval_wait = kApprovalTimeout;
  // The maker's service, for the tools that use it (web search).
  ServiceEndpoint service = {};
};

TurnOutcome run_turn(TurnInputs& in);

// The user content of a message: image blocks in order, then the text block when the text is not
// empty; one empty text block when there is neither.
Json user_content_blocks(const InputMessage& message);
Json image_block(const std::string& media_type, const std::string& data);

// The tool list of a turn: the catalogue (narrowed for sub-agents) followed by the MCP tools.
Json turn_tool_list(ToolMode mode, const std::vector<Json>& mcp_tools);

// Writes the message's pictures under the session's picture folder; the "images" entries of the
// "prompt" event ({file, mime, bytes}), empty when nothing was saved.
Json save_user_images(const std::string& session_key, const std::vector<InputImage>& images);

// Clears the content of tool results in every tool-result message but the last 5; the number of
// blocks replaced.
size_t clear_old_tool_results(std::vector<Message>& history);

}  // namespace velmo
