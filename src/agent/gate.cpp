#include "agent/gate.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "agent/approvals.h"
#include "agent/mcp_launch.h"
#include "agent/window_sink.h"
#include "core/json.h"
#include "http/session_client.h"
#include "protocol/session_events.h"
#include "tools/tool_table.h"

namespace velmo {

namespace {

enum class ApprovalAnswer { allowed, refused };

// Waits for the user's answer until the deadline, looking at the stop flag between polls. A refusal,
// the end of the time, a closed channel and a stop all refuse.
ApprovalAnswer wait_for_answer(ApprovalReceiver receiver, std::chrono::milliseconds wait,
                               const std::atomic<bool>* stop) {
  ApprovalWait waiting = approval_deadline(std::move(receiver), wait);
  while (true) {
    switch (approval_wait_poll(waiting)) {
      case ApprovalPoll::allowed:
        return ApprovalAnswer::allowed;
      case ApprovalPoll::denied:
      case ApprovalPoll::closed:
      case ApprovalPoll::elapsed:
        return ApprovalAnswer::refused;
      case ApprovalPoll::pending:
        break;
    }
    if (stop && stop->load()) return ApprovalAnswer::refused;
  }
}

ApprovalRequest make_request(GateContext& gate, const std::string& tool, const Json& input, std::string reason,
                             const ToolAssessment& assessment, std::string tool_use_id) {
  ApprovalRequest request;
  request.id = new_approval_id();
  request.key = gate.sink.session_key();
  request.tool = tool;
  request.input = input;
  request.reason = std::move(reason);
  request.level = std::string(permission_level_text(assessment.level));
  request.level_label = std::string(permission_level_label(assessment.level));
  request.tool_use_id = std::move(tool_use_id);
  // Kept with the question: an answer that remembers the call makes its key from this judgement.
  request.assessment = std::make_shared<const ToolAssessment>(assessment);
  return request;
}

bool remembered(GateContext& gate, const std::string& tool, const Json& input) {
  // A remembered approval stands for a signature and an option set; a chained shell command, a
  // forced or recursive delete, a forced push or a target outside the session's folders is asked again.
  return may_honour_remembered_approval(tool, input, remembered_approval_roots(gate.config.work_dir)) &&
         gate.sink.approved_before(tool, input);
}

// Where the questions of a tool call and of a sub-agent's start differ.
struct QuestionRules {
  bool announce_wait = true;  // report the task state "waiting_confirm" before asking
  // A sink without an answer channel: false leaves the call to the sink's `allow_unasked`, true
  // runs it.
  bool run_without_channel = false;
};

// The one approval path: a remembered approval runs the call; otherwise the question goes to the
// window and the answer is awaited. True when the call may run.
bool ask_and_wait(GateContext& gate, const std::string& tool, const Json& input, const std::string& text,
                  const ToolAssessment& assessment, const std::string& tool_use_id, QuestionRules rules) {
  if (remembered(gate, tool, input)) return true;
  ApprovalRequest request = make_request(gate, tool, input, text, assessment, tool_use_id);
  if (rules.announce_wait) emit_waiting_confirm(gate.sink, fmt::format(kWaitingConfirmDetail, tool));
  std::optional<ApprovalReceiver> receiver = gate.sink.request_approval(request);
  if (!receiver) return rules.run_without_channel || gate.sink.allow_unasked();
  return wait_for_answer(std::move(*receiver), gate.approval_wait, gate.stop.get()) == ApprovalAnswer::allowed;
}

std::string tool_set_list(ToolMode mode) {
  std::string out;
  for (std::string_view name : subagent_tool_names(mode == ToolMode::write_subagent)) {
    if (!out.empty()) out += " / ";
    out += name;
  }
  return out;
}

}  // namespace

ToolCall read_tool_call(const Json& block) {
  ToolCall call;
  if (!block.is_object()) return call;
  if (auto it = block.find("id"); it != block.end()) {
    call.id = *it;
    if (it->is_string()) call.id_text = it->get<std::string>();
  }
  if (auto it = block.find("name"); it != block.end() && it->is_string()) call.name = it->get<std::string>();
  if (auto it = block.find("input"); it != block.end()) call.input = *it;
  return call;
}

void emit_tool_level(EventSink& sink, const Json& tool_use_id, PermissionLevel level) {
  emit(sink, ToolLevelEvent{.tool_use_id = tool_use_id,
                            .level = std::string(permission_level_text(level)),
                            .label = std::string(permission_level_label(level))});
}

std::string policy_refusal_text(const ApprovalAction& action) {
  return fmt::format(kPolicyRefusalText, action.text);
}

std::expected<void, std::string> approve_tool_call(GateContext& gate, const ToolCall& call,
                                                   const ToolAssessment& assessment, const ApprovalAction& action) {
  std::string text = action.text;
  if (tool_record(call.name).kind == ToolKind::mcp) {
    if (auto origin = mcp_tool_origin(gate.sink.session_key(), call.name))
      text = fmt::format(kMcpToolRequestText, origin->tool, origin->server);
  }
  if (ask_and_wait(gate, call.name, call.input, text, assessment, call.id_text, QuestionRules{})) return {};
  return std::unexpected(fmt::format(kApprovalRefusalText, text));
}

void dispatch_subagent_calls(GateContext& gate, const Json& answer_content, SubagentResults& results) {
  if (gate.mode != ToolMode::main || !answer_content.is_array()) return;

  struct Pending {
    std::string tool_use_id;
    std::string name;
    Json input;
    ToolMode mode;
  };
  std::vector<Pending> pending;
  for (const Json& block : answer_content) {
    if (pending.size() >= kMaxSubagentsPerAnswer) break;
    if (!block.is_object() || block.value("type", Json()) != "tool_use") continue;
    const ToolCall call = read_tool_call(block);
    if (tool_record(call.name).kind != ToolKind::subagent) continue;
    const ToolMode mode =
        json_string_member(call.input, "mode") == "write" ? ToolMode::write_subagent : ToolMode::readonly_subagent;
    pending.push_back({call.id_text, call.name, call.input, mode});
  }

  // Approvals, in order.
  std::vector<Pending> approved;
  for (auto& p : pending) {
    const ToolAssessment assessment = approval_question(p.name, p.input, gate.stop.get());
    const ApprovalAction action = tool_permission_level(gate.config.permission, assessment);
    bool ok = true;
    std::string request_text;
    if (action.kind != Decision::Allow) {
      request_text = fmt::format(kSubagentRequestText, action.text);
      if (action.kind == Decision::Deny) {
        ok = false;
      } else {
        // The pre-pass reports no waiting state, and a sink that cannot ask lets the sub-agent start.
        ok = ask_and_wait(gate, p.name, p.input, request_text, assessment, p.tool_use_id,
                          QuestionRules{.announce_wait = false, .run_without_channel = true});
      }
    }
    if (ok) {
      approved.push_back(std::move(p));
    } else {
      SubagentResult refused;
      refused.text = fmt::format(kSubagentRefusalText, request_text);
      refused.is_error = true;
      refused.skipped = true;
      results[p.tool_use_id] = std::move(refused);
    }
  }
  if (approved.empty()) return;

  // Starts. Foreground sub-agents end before the turn goes on, so they may borrow the turn's client
  // without owning it; background ones need a share, or a client of their own.
  std::shared_ptr<http::Client> client = gate.client_share;
  if (!client && gate.client && !gate.background)
    client = std::shared_ptr<http::Client>(std::shared_ptr<void>(), gate.client);
  if (!client)
    client = std::make_shared<http::Client>(gate.client ? gate.client->options() : http::session_client_options());
  std::vector<SubagentRun> runs;
  for (auto& p : approved) {
    SubagentRun run;
    run.client = client;
    run.config = gate.config;
    run.input = std::move(p.input);
    run.mode = p.mode;
    run.stop = gate.stop;
    run.parent_key = gate.sink.session_key();
    run.journal_key = next_subagent_key(gate.journal_key.empty() ? run.parent_key : gate.journal_key);
    run.tool_state = gate.tool_state;
    run.stream_limits = gate.stream_limits;
    run.service = gate.service;
    runs.push_back(std::move(run));
  }
  if (gate.background) {
    for (size_t i = 0; i < runs.size(); ++i)
      start_background_subagent(*gate.background, std::move(runs[i]), approved[i].tool_use_id);
    return;
  }
  std::vector<SubagentResult> done = run_subagents_together(std::move(runs));
  for (size_t i = 0; i < done.size() && i < approved.size(); ++i) results[approved[i].tool_use_id] = std::move(done[i]);
}

ToolOutcome answer_agent_call(GateContext& gate, const std::string& tool_use_id, SubagentResults& results,
                              SubagentTokens& tokens) {
  if (auto it = results.find(tool_use_id); it != results.end()) {
    SubagentResult r = std::move(it->second);
    results.erase(it);
    tokens.input_tokens += r.input_tokens;
    tokens.cache_read_input_tokens += r.cache_read_input_tokens;
    tokens.output_tokens += r.output_tokens;
    ToolOutcome out;
    out.text = std::move(r.text);
    out.is_error = r.is_error;
    out.skipped = r.skipped;
    return out;
  }
  if (gate.background && dispatched_to_background(*gate.background, tool_use_id))
    return tool_text_output(std::string(kSubagentInBackgroundText));
  return guard_outcome(fmt::format(kSubagentLimitText, kMaxSubagentsPerAnswer));
}

std::optional<std::string> tool_set_guard(ToolMode mode, const std::string& tool) {
  if (mode == ToolMode::main) return std::nullopt;
  const auto names = subagent_tool_names(mode == ToolMode::write_subagent);
  if (std::find(names.begin(), names.end(), tool) != names.end()) return std::nullopt;
  return fmt::format(kToolSetText, tool_set_list(mode), tool);
}

std::optional<std::string> empty_input_guard(const std::string& tool, const Json& input, const Json& tool_list) {
  if (!input.is_object() || !input.empty() || !tool_list.is_array()) return std::nullopt;
  for (const Json& def : tool_list) {
    if (!def.is_object() || def.value("name", Json()) != tool) continue;
    auto schema = def.find("input_schema");
    if (schema == def.end() || !schema->is_object()) return std::nullopt;
    auto required = schema->find("required");
    if (required == schema->end() || !required->is_array() || required->empty()) return std::nullopt;
    return fmt::format(kEmptyInputText, tool);
  }
  return std::nullopt;
}

ToolOutcome guard_outcome(std::string text) {
  ToolOutcome out;
  out.text = std::move(text);
  out.is_error = true;
  out.skipped = true;
  return out;
}

}  // namespace velmo
