/*
 * Takes the tool calls of one model answer and turns each into a tool_result block. run_tool_round
 * first hands the whole answer to dispatch_subagent_calls, then run_tool_call takes each tool_use
 * block through journal, repeat signature, permission, checkpoint, guards, run and after-step. The
 * journal and the round memory come in through the request, so marks and the repeat count carry
 * over from one round to the next. The order inside a call matters: the started mark is written
 * before the tool runs, and the done mark only when the result text is final. The rest shapes
 * result texts, MCP answers and finished background runs.
 */
#include "agent/tool_round.h"

#include <fmt/format.h>

#include "agent/mcp_launch.h"
#include "agent/subagent.h"
#include "agent/turn.h"
#include "agent/window_sink.h"
#include "core/data_root.h"
#include "core/json.h"
#include "core/text.h"
#include "tools/executor.h"
#include "tools/file_tools.h"
#include "tools/tool_table.h"

namespace velmo {

namespace {

constexpr uint32_t kRepeatLimitCount = 2;  // the third identical call in a row
// The signature holds the whole input, so the end text shows only its start; a large file write
// would otherwise fill the message.
constexpr size_t kRepeatSignatureChars = 80;

constexpr std::string_view kJournalDoneText =
    "这条工具调用（{}，id={}）**已经执行过**，账本记录：{}。不要重跑 —— 需要它的输出就去看上一轮的工具结果；要改结果就换一个新的调用。";
constexpr std::string_view kJournalStartedText =
    "这条工具调用（{}，id={}）上一次**执行到一半就断了，结果未知**：可能已经生效，也可能没有。先检查现场再决定 ——效果已经在就别再跑；确实没生效，再用一个新的调用重做。";
constexpr std::string_view kRepeatText =
    "连续 {} 次用同一组参数调用同一个工具（`{}`），判断它是在原地打转，已停下。前面的改动都还在工作目录里，没丢。把任务拆小一点，或者换一种说法告诉它该怎么做。";
constexpr std::string_view kRepeatEmptyText =
    "连续 {} 次只发出了工具名、参数一个都没到（`{}`）。不是它在打转，是这几轮的工具参数在传输里丢了，重试也是同一个结果，先停下。前面的改动都还在工作目录里，没丢。重发一次通常就好；要是每次写大文件才这样，把内容拆成几段写。";
constexpr std::string_view kPlainErrorRemarkHead = "\n\n（这条是**终止性**错误：不要原样重发同一条命令；";
constexpr std::string_view kPlainErrorRemarkTail = "改参数、换做法，或者停下来问主人。）";
constexpr size_t kPlainErrorRemarkSpaces = 21;

constexpr std::string_view kMcpFailureWrap =
    "{}\n（这是 MCP 服务的问题，不是你写错了。可以跟用户说一声，或者换个不需要它的做法。）";

constexpr std::string_view kBackgroundHeader =
    "【后台子助手跑完了】这些是你之前派出去、当时还在跑的那几个，结果接上：\n";
constexpr std::string_view kBackgroundSection = "\n── 第 {} 个（id: {}）{}──\n{}\n";
constexpr std::string_view kBackgroundFailedMark = "【失败】";
constexpr std::string_view kBackgroundAbnormalText = "后台子助手异常退出：{}";
// What an abnormally ended background task is reported with; the task leaves no failure text.
constexpr std::string_view kBackgroundAbnormalCause = "没有交回结果";

// Only a non-empty array counts; a missing key, another type or an empty list is no sign of
// editing. It decides which task state is shown, not whether the call may run.
bool has_touches(const Json& input) {
  if (!input.is_object()) return false;
  auto it = input.find("touches");
  return it != input.end() && it->is_array() && !it->empty();
}

// Answers one call with one block in `out`. The early returns (journal, denial, refused approval)
// push their own block and skip the after-step, so `tool_calls` can be smaller than the number of
// results.
void run_tool_call(ToolRoundRequest& rq, const Json& block, ToolRoundResult& out) {
  EventSink& sink = rq.gate.sink;
  const ToolCall call = read_tool_call(block);
  const ToolRecord& tool = tool_record(call.name);
  // The id is what ties a later call to its journal entry, so a call without one is run without
  // any journal mark.
  const bool journaled = tool.changes_files && !call.id_text.empty();
  const JournalCall journal_entry = journaled ? journal_call(call.name, call.input) : JournalCall{};

  // The journal: the same call already done, or started and never finished, is not run again.
  if (journaled) {
    // This comes before the signature is noted, so a call answered from the journal neither raises
    // nor resets the repeat count.
    if (auto answer = journal_answer(rq.journal, call.id_text, call.name, call.input)) {
      out.tool_results.push_back(tool_result_block(call.id, *answer));
      return;
    }
  }
  // Noted ahead of the permission step, so denied and refused calls count as repeats too.
  note_call_signature(rq.memory, call.name, call.input);

  // Level, policy and approval. An `agent` call was approved in the pre-pass.
  const ToolAssessment assessment = approval_question(call.name, call.input, rq.context.stop.get());
  const ApprovalAction action = tool.kind == ToolKind::subagent
                                    ? ApprovalAction{Decision::Allow, {}}
                                    : tool_permission_level(rq.gate.config.permission, assessment);
  // Sent before the decision is acted on, so a denied call has its level reported as well.
  emit_tool_level(sink, call.id, assessment.level);
  if (action.kind == Decision::Deny) {
    out.tool_results.push_back(tool_result_block(call.id, tool_error_output(policy_refusal_text(action)), false));
    return;
  }
  if (action.kind == Decision::Ask) {
    auto approved = approve_tool_call(rq.gate, call, assessment, action);
    if (!approved) {
      out.tool_results.push_back(tool_result_block(call.id, guard_outcome(std::move(approved.error()))));
      return;
    }
  }

  // Checkpoints before the step. An edit or write holds its file's turn from its checkpoint on, so the
  // checkpoint holds exactly what the call replaces.
  std::optional<StepFileHold> held =
      tool.checkpoint == CheckpointKind::exact ? hold_file_for_step(rq.context, call.input) : std::nullopt;
  // Kept aside until the tool has run; it is joined to the result only when the call succeeds.
  const std::string no_undo =
      tool.checkpoint == CheckpointKind::exact ? checkpoint_before_file_edit(rq, call.name, call.input) : "";
  // Ends its step however the tool ends, an exception included.
  WideStep wide(step_checkpoint_scope(rq), call.name,
                tool.checkpoint == CheckpointKind::wide ? checkpoint_before_wide_step(rq, tool, call.name, call.input)
                                                        : std::nullopt);

  // The record's guard (the git guards of write and bash).
  std::optional<std::string> blocked = tool.guard ? tool.guard(rq.context, call.input) : std::nullopt;
  // A guard's block raises the level reported earlier for the same call id to L3.
  if (blocked) emit_tool_level(sink, call.id, PermissionLevel::L3);

  const bool editing =
      tool.checkpoint == CheckpointKind::exact || (tool.shell_command && has_touches(call.input));
  emit_task_state(sink, editing ? TaskState::editing : TaskState::reading, call.name);

  ToolOutcome outcome;
  // The first refusal wins and the tool is not reached. All refusals stand before the started
  // mark, so a refused call is never journaled as half done.
  if (blocked) {
    outcome = guard_outcome(std::move(*blocked));
  } else if (auto g = tool_set_guard(rq.gate.mode, call.name)) {
    outcome = guard_outcome(std::move(*g));
  } else if (auto e = empty_input_guard(call.name, call.input, rq.gate.tool_list)) {
    outcome = guard_outcome(std::move(*e));
  } else if (tool.kind == ToolKind::subagent) {
    // The run itself was handled by the dispatch before the loop; here its result is picked up and
    // its tokens are added to the round's.
    outcome = answer_agent_call(rq.gate, call.id_text, rq.memory.subagent_results, out.subagent_tokens);
  } else {
    // Must precede the run: if the process dies inside the tool, the entry stays at started, and
    // journal_answer then reports the outcome as unknown instead of running the call again.
    if (journaled) mark_step_started(rq.journal, call.id_text, journal_entry);
    if (tool.kind == ToolKind::mcp)
      outcome = call_mcp_tool(sink.session_key(), call.name, call.input, rq.context.stop.get());
    else if (held) {
      // A copy, so the held file's identity reaches this call only and does not stay in the
      // context that the next call uses.
      ToolContext step_context = rq.context;
      step_context.step_file = held->identity;
      outcome = run_builtin_tool(call.name, call.input, step_context);
    } else {
      outcome = run_builtin_tool(call.name, call.input, rq.context);
    }
  }
  // Gives up the file's turn as soon as the tool is done, before the after-step work, so others
  // waiting for the file are not held longer.
  held.reset();

  // After the step.
  ++out.tool_calls;
  // The text returned here replaces the tool's own, so it has to come before the journal mark and
  // the result block, which both take the final text.
  outcome.text = wide.finish(std::move(outcome.text));
  if (!outcome.is_error) outcome.text += no_undo;
  add_plain_error_remark(outcome);
  if (journaled) mark_step_done(rq.journal, call.id_text, journal_entry, outcome.text);
  out.tool_results.push_back(tool_result_block(call.id, outcome));
  // A later note in the same round overwrites an earlier one. The remaining calls of the answer
  // still run; the turn pauses after the round.
  if (outcome.note) out.stop_notice = *outcome.note;
}

}  // namespace

// The id is passed as JSON and echoed unchanged. The text block comes first and is present even
// when the text is empty; images follow in their order.
Json tool_result_block(const Json& tool_use_id, const ToolOutcome& outcome, bool with_skipped) {
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", outcome.text}});
  for (const auto& img : outcome.images) content.push_back(image_block(img.media_type, img.data));
  Json block = {{"type", "tool_result"},
                {"tool_use_id", tool_use_id},
                {"content", std::move(content)},
                {"is_error", outcome.is_error}};
  if (with_skipped) block["skipped"] = outcome.skipped;
  return block;
}

std::string call_signature(const std::string& name, const Json& input) {
  return fmt::format("{}|{}", name, dump_compact(input));
}

// Counts repeats after the first call: A, A, A gives 0, 1, 2, and a following B sets it back to 0.
// The calls may be in one answer or spread over rounds, since the memory lives for the turn.
void note_call_signature(ToolRoundMemory& memory, const std::string& name, const Json& input) {
  std::string signature = call_signature(name, input);
  if (signature != memory.last_call_signature) {
    memory.last_call_signature = std::move(signature);
    // Needs setting only when the signature changes, as an equal signature means an equal input.
    memory.last_call_empty = input.is_object() && input.empty();
    memory.repeat_count = 0;
  } else {
    ++memory.repeat_count;
  }
}

std::optional<std::string> repeat_end_text(const ToolRoundMemory& memory) {
  if (memory.repeat_count < kRepeatLimitCount) return std::nullopt;
  const std::string_view shown = cut_chars(memory.last_call_signature, kRepeatSignatureChars);
  // The 3 is kRepeatLimitCount plus the first call and has to change with that constant.
  if (memory.last_call_empty) return fmt::format(kRepeatEmptyText, 3, shown);
  return fmt::format(kRepeatText, 3, shown);
}

std::optional<ToolOutcome> journal_answer(const ToolJournal& journal, const std::string& id, const std::string& name,
                                          const Json& input) {
  // The verdict compares tool and input as well as the id. Done is answered as a success and
  // Started as an error, both marked skipped; Unknown yields nothing, which lets the caller run
  // the call.
  const JournalVerdict verdict = journal_verdict(journal, id, journal_call(name, input));
  switch (verdict.state) {
    case JournalState::Done: {
      ToolOutcome out;
      out.text = fmt::format(kJournalDoneText, name, id, verdict.note);
      out.skipped = true;
      return out;
    }
    case JournalState::Started: {
      ToolOutcome out;
      out.text = fmt::format(kJournalStartedText, name, id);
      out.is_error = true;
      out.skipped = true;
      return out;
    }
    case JournalState::Unknown:
      break;
  }
  return std::nullopt;
}

void add_plain_error_remark(ToolOutcome& outcome) {
  if (!outcome.is_error || outcome.skipped || outcome.note || outcome.no_terminal_remark) return;
  outcome.text += kPlainErrorRemarkHead;
  outcome.text.append(kPlainErrorRemarkSpaces, ' ');
  outcome.text += kPlainErrorRemarkTail;
}

// Content pieces come first, then "structuredContent", then a fixed text saying nothing came back.
// A text item "a" followed by an image item gives "a", a newline and the image notice. Malformed
// items are passed over, and an "isError" that is not a boolean counts as false.
std::pair<std::string, bool> mcp_result_text(const Json& result) {
  if (!result.is_object()) return {"（它没返回任何内容）", false};
  bool is_error = false;
  if (auto it = result.find("isError"); it != result.end() && it->is_boolean()) is_error = it->get<bool>();
  std::vector<std::string> pieces;
  if (auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (const Json& item : *content) {
      if (!item.is_object()) continue;
      auto type = item.find("type");
      if (type == item.end() || !type->is_string()) continue;
      const std::string t = type->get<std::string>();
      if (t == "text") {
        auto text = item.find("text");
        if (text != item.end() && text->is_string()) pieces.push_back(text->get<std::string>());
      } else if (t == "image") {
        pieces.emplace_back("（这个工具返回了一张图片，当前版本还显示不了，只把文字部分给你）");
      } else if (t == "resource") {
        std::string uri = "?";
        if (auto res = item.find("resource"); res != item.end() && res->is_object()) {
          if (auto u = res->find("uri"); u != res->end() && u->is_string()) uri = u->get<std::string>();
        }
        pieces.push_back(fmt::format("（它给了一个资源链接：{}，当前版本读不了内容）", uri));
      } else {
        pieces.push_back(fmt::format("（它返回了一段 {} 类型的内容，当前版本显示不了）", t));
      }
    }
  }
  if (!pieces.empty()) {
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i) text += '\n';
      text += pieces[i];
    }
    return {std::move(text), is_error};
  }
  // Reached only when no content item gave a piece; structured data next to readable content is
  // left out.
  if (auto sc = result.find("structuredContent"); sc != result.end()) return {dump_compact(*sc), is_error};
  return {"（它没返回任何内容）", is_error};
}

ToolOutcome call_mcp_tool(const std::string& session_key, const std::string& name, const Json& input,
                          const std::atomic<bool>* stop) {
  // Two kinds of failure end here: a request that got no result is wrapped as a service problem,
  // while an error the server reports itself keeps its own text and only sets the flag.
  auto result = request_mcp_tool(session_key, name, input, stop);
  ToolOutcome outcome;
  if (!result) {
    outcome = tool_error_output(fmt::format(kMcpFailureWrap, result.error()));
  } else {
    auto [text, is_error] = mcp_result_text(*result);
    outcome.text = std::move(text);
    outcome.is_error = is_error;
  }
  // A server's answer is cut and saved by the rule of the built-in tools' output.
  return spill_long_result(std::move(outcome), name, tool_results_dir());
}

StepCheckpointScope step_checkpoint_scope(ToolRoundRequest& request) {
  EventSink& sink = request.gate.sink;
  return StepCheckpointScope{.root = checkpoints_dir(),
                             .key = request.checkpoint_key.empty() ? sink.session_key() : request.checkpoint_key,
                             .workdir = request.context.workdir,
                             .sink = sink};
}

std::string checkpoint_before_file_edit(ToolRoundRequest& request, const std::string& name, const Json& input) {
  return take_exact_checkpoint(step_checkpoint_scope(request), name, input);
}

std::optional<StepSnapshot> checkpoint_before_wide_step(ToolRoundRequest& request, const ToolRecord& tool,
                                                        const std::string& name, const Json& input) {
  // The title kind follows the record: shell tools are titled by their command, other wide tools
  // by name.
  return take_step_snapshot(step_checkpoint_scope(request), name, input,
                            tool.shell_command ? StepTitle::command : StepTitle::tool_name);
}

ToolRoundResult run_tool_round(ToolRoundRequest& request) {
  ToolRoundResult result;
  if (!request.answer_content.is_array()) return result;
  // Runs over the whole answer before the first call is carried out, so an `agent` call placed
  // last is still dispatched ahead of the tools before it.
  dispatch_subagent_calls(request.gate, request.answer_content, request.memory.subagent_results);
  for (const Json& block : request.answer_content) {
    // The Json default lets a "type" that is not a string compare unequal instead of throwing on
    // conversion.
    if (!block.is_object() || block.value("type", Json()) != "tool_use") continue;
    run_tool_call(request, block, result);
  }
  // Looked at once, after all calls of the answer: an identical third call has already run when
  // the turn is told to end, and a different last call clears the repeat.
  result.repeat_end_text = repeat_end_text(request.memory);
  return result;
}

// Finished runs are taken out of `background`, so each is reported once. The numbers count from 1
// within this text; the id is what links a section to its call.
std::string collect_background_results(BackgroundAgents& background) {
  auto finished = take_finished_subagents(background);
  if (finished.empty()) return {};
  std::string text(kBackgroundHeader);
  size_t n = 0;
  for (auto& [id, result] : finished) {
    ++n;
    // Stays true for a run without a result, which gets the failed mark and the abnormal-exit
    // text.
    bool failed = true;
    std::string body;
    if (result) {
      failed = result->is_error;
      body = std::move(result->text);
    } else {
      body = fmt::format(kBackgroundAbnormalText, kBackgroundAbnormalCause);
    }
    text += fmt::format(kBackgroundSection, n, id, failed ? kBackgroundFailedMark : "", body);
  }
  return text;
}

}  // namespace velmo
