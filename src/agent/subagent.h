#pragma once
// Sub-agents: a second model conversation that runs the same turn with its own prompt, an empty
// history, a narrowed tool list and a sink that shows nothing, and hands back one text.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/session_config.h"
#include "agent/turn.h"
#include "http/client.h"
#include "protocol/message.h"
#include "tools/tool_context.h"

namespace velmo {

// What a sub-agent hands back to the call that started it.
struct SubagentResult {
  std::string text;
  uint64_t input_tokens = 0;
  uint64_t cache_read_input_tokens = 0;
  uint64_t output_tokens = 0;
  bool is_error = false;
  bool skipped = false;
};

// Everything one sub-agent runs with; copies and shared handles only, so a background run may
// outlive the turn that started it.
struct SubagentRun {
  std::shared_ptr<http::Client> client;
  SessionConfig config;                      // a copy of the parent's
  Json input = Json::object();               // the "agent" call's input; only "prompt" is read
  ToolMode mode = ToolMode::readonly_subagent;
  std::shared_ptr<std::atomic<bool>> stop;   // the parent's stop flag
  // The parent's key and tool state.
  std::string parent_key;
  std::shared_ptr<SessionToolState> tool_state;
  providers::StreamLimits stream_limits = {};
  // The sub-agent's own journal key; empty: the next one of the parent key (`next_subagent_key`).
  std::string journal_key;
  // Where its installed skills are listed from; empty: the "skills" folder of the coding CLI's
  // configuration home.
  std::filesystem::path skills_folder;
  // The parent's view of the maker's service.
  ServiceEndpoint service;
};

inline constexpr const char* kSubagentMissingPrompt =
    "缺少参数 prompt。子助手看不到你和用户的对话，必须把要查什么、在哪查、交回什么格式都写在 prompt 里。";
inline constexpr const char* kSubagentUnfinishedNote = "\n\n（这个子助手没跑完：{}）";  // fmt: the end text
inline constexpr const char* kSubagentEmptyAnswer = "（这个子助手什么都没查回来。可以让它换个说法再试，或者自己做。）";

// The sub-agent's system prompt: the mode's prompt, then the names of the skills installed in
// `skills_folder` (folder names, joined by "、") when there is at least one.
std::string subagent_system_prompt(ToolMode mode, const std::filesystem::path& skills_folder);

// "{parent journal key}-sub{n}-{process}", n counting from 1 per parent key within the process, and
// the process part telling this process from every earlier one on the data root, so a resumed
// session's sub-agents never meet the journals of the sub-agents it had before.
std::string next_subagent_key(const std::string& parent_key);
// Removes the journals of every sub-agent keyed under `parent_key` in this process and forgets them.
void remove_subagent_journals(const std::string& parent_key);

// Runs the sub-agent's turn to its end on the calling thread. Never fails: every problem ends up
// in the text.
SubagentResult run_subagent(const SubagentRun& run);

// Starts the sub-agent in the background and records it under the call's tool_use_id.
void start_background_subagent(BackgroundAgents& background, SubagentRun run, std::string tool_use_id);

// Whether a call's tool_use_id was handed to a background sub-agent (finished or not, collected or not).
bool dispatched_to_background(const BackgroundAgents& background, const std::string& tool_use_id);

// Takes out the background sub-agents that have finished, in start order: the tool_use_id and the
// result, or nothing when the run ended abnormally.
std::vector<std::pair<std::string, std::optional<SubagentResult>>> take_finished_subagents(
    BackgroundAgents& background);

// Runs the sub-agents side by side and waits for all of them; results in the order of `runs`.
std::vector<SubagentResult> run_subagents_together(std::vector<SubagentRun> runs);

}  // namespace velmo
