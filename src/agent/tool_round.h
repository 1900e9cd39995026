#pragma once
// The tool round of a turn: the tool calls of one model answer are carried out and answered with
// tool_result blocks. This is the one entry point the turn calls; the gate (levels, approvals,
// command policy, sub-agent dispatch, git guard), checkpoints and the repeat guard plug in here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/session_config.h"
#include "agent/turn.h"
#include "core/tool_journal.h"
#include "protocol/event_sink.h"
#include "protocol/message.h"
#include "tools/tool_context.h"
#include "tools/tool_outcome.h"

namespace velmo {

struct ToolRoundRequest {
  const Json& answer_content;  // the answer's blocks; its tool_use blocks are handled in order
  EventSink& sink;
  const SessionConfig& config;
  ToolContext context;        // session key, working folder, stop flag, the session's tool state
  ToolJournal& journal;       // loaded at the turn's start
  BackgroundAgents* background = nullptr;
  ToolMode mode = ToolMode::main;
};

struct ToolRoundResult {
  Json tool_results = Json::array();        // one tool_result block per answered call, in answer order
  uint32_t tool_calls = 0;                  // calls carried out
  std::optional<std::string> stop_notice;   // a step needs the user's word: the turn pauses
  std::optional<std::string> repeat_end_text;  // the same call came three times in a row: the turn ends
};

ToolRoundResult run_tool_round(ToolRoundRequest& request);

// The text collected from background sub-agents that have finished (empty when none).
std::string collect_background_results(BackgroundAgents& background);

// {"type": "tool_result", "tool_use_id", "content": [text, images...], "is_error", "skipped"}.
Json tool_result_block(const std::string& tool_use_id, const ToolOutcome& outcome);

}  // namespace velmo
