#pragma once
// The tool round of a turn: the tool calls of one model answer are carried out one after another,
// in answer order, and each is answered with exactly one tool_result block. Per call: the tool
// journal (a file-changing call that is done or only started is not run again: same id, tool and input), the repeat
// guard, the gate (level, policy, approval, git guards, sub-agent tool set, empty input), the run
// (built-in tools, MCP tools, sub-agents), the plain-error remark and the journal's done mark.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/gate.h"
#include "agent/session_config.h"
#include "agent/turn.h"
#include "checkpoint/turn_steps.h"
#include "core/tool_journal.h"
#include "protocol/event_sink.h"
#include "protocol/message.h"
#include "tools/tool_context.h"
#include "tools/tool_table.h"
#include "protocol/tool_outcome.h"

namespace velmo {

// What the tool rounds of one turn remember from round to round.
struct ToolRoundMemory {
  std::string last_call_signature;
  uint32_t repeat_count = 0;
  bool last_call_empty = false;
  SubagentResults subagent_results;
};

struct ToolRoundRequest {
  const Json& answer_content;  // the answer's blocks; its tool_use blocks are handled in order
  GateContext gate;
  ToolContext context;        // session key, working folder, stop flag, the session's tool state
  ToolJournal& journal;       // loaded at the turn's start
  ToolRoundMemory& memory;    // lives for the turn
  // The key under which steps are checkpointed: a sub-agent's "{parent key}-sub{n}"; empty: the sink's key.
  std::string checkpoint_key = {};
};

struct ToolRoundResult {
  Json tool_results = Json::array();        // one tool_result block per call, in answer order
  uint32_t tool_calls = 0;                  // calls that reached the after-step
  std::optional<std::string> stop_notice;   // a step needs the user's word: the turn pauses
  std::optional<std::string> repeat_end_text;  // the same call came three times in a row: the turn ends
  SubagentTokens subagent_tokens;           // of the foreground sub-agents answered in this round
};

ToolRoundResult run_tool_round(ToolRoundRequest& request);

// The text collected from background sub-agents that have finished (empty when none).
std::string collect_background_results(BackgroundAgents& background);

// {"type": "tool_result", "tool_use_id", "content": [text, images...], "is_error", "skipped"}; the
// "skipped" key is left out when `with_skipped` is false (the answer to a policy refusal).
Json tool_result_block(const Json& tool_use_id, const ToolOutcome& outcome, bool with_skipped = true);

// ---- Pieces of a call, exposed for the tests ----

// The repeat guard's signature: "{name}|{input as compact JSON, keys sorted}".
std::string call_signature(const std::string& name, const Json& input);
void note_call_signature(ToolRoundMemory& memory, const std::string& name, const Json& input);
// The turn's end text once the same call came three times in a row, else nothing.
std::optional<std::string> repeat_end_text(const ToolRoundMemory& memory);

// The answer of a file-changing call that the journal knows (same id, tool and input); nothing when
// it is unknown.
std::optional<ToolOutcome> journal_answer(const ToolJournal& journal, const std::string& id, const std::string& name,
                                          const Json& input);

// Adds the remark about terminal errors to a failed call that was neither skipped nor carries a
// stop notice.
void add_plain_error_remark(ToolOutcome& outcome);

// An MCP tools/call result as text: (text, is_error).
std::pair<std::string, bool> mcp_result_text(const Json& result);
// An MCP tool call (a name whose record is of the MCP kind) on the session's started servers; a
// raised `stop` ends the wait.
ToolOutcome call_mcp_tool(const std::string& session_key, const std::string& name, const Json& input,
                          const std::atomic<bool>* stop = nullptr);

// ---- Checkpoint hooks around a step ----
// The checkpoint root, the request's checkpoint key (the sink's key when it names none), the working
// folder and the sink.
StepCheckpointScope step_checkpoint_scope(ToolRoundRequest& request);
// The exact checkpoint of a step whose record takes one, before it runs; the note for the step's
// result when its backup could not be made (empty otherwise).
std::string checkpoint_before_file_edit(ToolRoundRequest& request, const std::string& name, const Json& input);
// The workspace snapshot of a wide step; a `WideStep` made with it records the step at its end.
std::optional<StepSnapshot> checkpoint_before_wide_step(ToolRoundRequest& request, const ToolRecord& tool,
                                                        const std::string& name, const Json& input);

}  // namespace velmo
