#pragma once
// The tool-call gate: every tool call of the model passes it before it may run. The gate gives the
// call its permission level ("tool_level"), applies the command policy, asks the user where the
// session's permission setting wants it and waits for the answer, keeps sub-agents inside their
// tool sets, refuses calls whose input was lost on the way, and dispatches the sub-agents asked for
// through the `agent` tool (at most three per answer). The git guards the tool round applies live
// with the other command guards (tools/git_guards.h).
//
// The order in which a call meets these steps is the tool round's (agent/tool_round.cpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/session_config.h"
#include "agent/subagent.h"
#include "agent/turn.h"
#include "http/client.h"
#include "protocol/event_sink.h"
#include "protocol/message.h"
#include "providers/stream_request.h"
#include "tools/catalogue.h"
#include "tools/permissions.h"
#include "tools/tool_context.h"
#include "protocol/tool_outcome.h"

namespace velmo {

// The most `agent` calls of one answer that are dispatched.
inline constexpr std::size_t kMaxSubagentsPerAnswer = kMaxParallelSubagents;

// ---- Texts (fmt templates) ----
inline constexpr std::string_view kPolicyRefusalText =
    "这条操作被安全策略**直接拒绝**了（{}），不是等用户批准 ——它永远不会被执行，用户点不点头都一样。换一条不碰这件事的做法；如果确实非做不可，用一句话告诉用户该怎么做，让他自己动手。";
inline constexpr std::string_view kApprovalRefusalText =
    "用户没有允许这次操作（{}）。不要原样重试 —— 换个不需要它的做法；如果确实非做不可，先用一句话跟用户说明为什么，等他同意再试。";
inline constexpr std::string_view kWaitingConfirmDetail = "要用 {}，等你点允许";
inline constexpr std::string_view kMcpToolRequestText =
    "要调用外部工具「{}」（来自 MCP 服务「{}」）。这个工具是第三方提供的，它能做什么我们没法预先知道 —— 确认是你自己配的服务、且这次调用是你想要的，再放行。";
inline constexpr std::string_view kSubagentRequestText = "子助手要改文件：{}";
inline constexpr std::string_view kSubagentRefusalText =
    "用户没有允许这个子助手改文件（{}）。不要原样重试 —— 要么改成只读的调查、查清楚再跟用户说明为什么要改；要么这一步你自己动手。";
inline constexpr std::string_view kSubagentInBackgroundText =
    "已经派出去在后台跑了，不占你这一轮的时间。跑完我会把结论直接给你 —— 你可以先接着做别的。";
inline constexpr std::string_view kSubagentLimitText =
    "这次最多同时派 {} 个子助手，多出来的没派。先把已派出去的那几个结论看完，确实还需要的话下一轮再派。";
inline constexpr std::string_view kToolSetText = "子助手只能用这些工具：{}。`{}` 不能用。";
inline constexpr std::string_view kEmptyInputText =
    "这次 `{}` 的参数一个都没到 —— 不是你没填，是参数在传输里丢了。请重新发这个调用，参数写全：写文件要 `path` 和 `content`，读文件要 `path`，执行命令要 `command`。内容太长的话分成几段写，别一次塞一整篇。";

// One tool_use block as the gate and the round read it.
struct ToolCall {
  Json id = "";         // the block's "id" unchanged ("" when it has none)
  std::string id_text;  // the id when it is a string, else empty
  std::string name;     // "" when not a string
  Json input = Json::object();  // a copy of "input", {} when it has none
};
ToolCall read_tool_call(const Json& block);

// Sub-agent results of a turn, by the tool_use_id of their `agent` call.
using SubagentResults = std::map<std::string, SubagentResult>;

// Token counts of foreground sub-agents, added to the turn's totals.
struct SubagentTokens {
  uint64_t input_tokens = 0;
  uint64_t cache_read_input_tokens = 0;
  uint64_t output_tokens = 0;
};

// What the gate works with during one turn.
struct GateContext {
  EventSink& sink;
  const SessionConfig& config;
  ToolMode mode = ToolMode::main;
  const Json& tool_list;  // the turn's tool list (the empty-input check reads "required" there)
  std::shared_ptr<std::atomic<bool>> stop = nullptr;
  BackgroundAgents* background = nullptr;  // window sessions only
  // What sub-agents are started with: the session's client, and a share of it that background
  // sub-agents may keep beyond the turn (without one they get a client of their own).
  http::Client* client = nullptr;
  std::shared_ptr<http::Client> client_share = nullptr;
  std::shared_ptr<SessionToolState> tool_state = nullptr;
  providers::StreamLimits stream_limits = {};
  // The turn's own journal key; its sub-agents' journal keys are made from it. Empty: the sink's key.
  std::string journal_key = {};
  // How long an approval waits (tests pass shorter ones).
  std::chrono::milliseconds approval_wait = kApprovalTimeout;
  // The maker's service; sub-agents get the same.
  ServiceEndpoint service = {};
};

// ---- Levels and approvals ----

// The "tool_level" event: {"type": "tool_level", "tool_use_id", "level", "label"}.
void emit_tool_level(EventSink& sink, const Json& tool_use_id, PermissionLevel level);

// The approval steps of one call whose action is Ask: a remembered approval runs it; otherwise the
// question goes to the window ("waiting_confirm" first) and the answer is awaited. Success runs the
// call; the error is the approval refusal text for the tool result.
[[nodiscard]] std::expected<void, std::string> approve_tool_call(GateContext& gate, const ToolCall& call,
                                                                 const ToolAssessment& assessment, const ApprovalAction& action);

// The policy refusal text for a refused action.
std::string policy_refusal_text(const ApprovalAction& action);

// ---- Sub-agents ----

// The sub-agent pre-pass of one answer (main agent only): the first three `agent` calls are
// approved where needed and started, in the background when the session keeps a background record,
// otherwise together in the foreground (waited for). Refusals and foreground results go to `results`.
void dispatch_subagent_calls(GateContext& gate, const Json& answer_content, SubagentResults& results);

// The answer of one `agent` call from what the pre-pass left; a foreground result's tokens are
// added to `tokens`.
ToolOutcome answer_agent_call(GateContext& gate, const std::string& tool_use_id, SubagentResults& results,
                              SubagentTokens& tokens);

// ---- Guards ----

// A sub-agent calling a tool outside its mode's tool set.
std::optional<std::string> tool_set_guard(ToolMode mode, const std::string& tool);

// An empty input object for a tool whose definition requires members.
std::optional<std::string> empty_input_guard(const std::string& tool, const Json& input, const Json& tool_list);

// A ToolOutcome for a guard: the text, is_error and skipped set.
ToolOutcome guard_outcome(std::string text);

}  // namespace velmo
