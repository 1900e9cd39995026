#include "agent/session_task.h"

#include <cmath>
#include <exception>
#include <fmt/format.h>

#include "agent/prompt.h"
#include "agent/window_sink.h"
#include "checkpoint/index.h"
#include "checkpoint/recovery.h"
#include "core/data_root.h"
#include "http/session_client.h"
#include "tools/catalogue.h"
#include "tools/file_foundations.h"

namespace velmo {

namespace {

constexpr const char* kInterruptedLine = "已停下。会话还在，接着说要做什么就行。";
constexpr const char* kSessionEnded = "会话已结束";
constexpr std::string_view kTurnFailedText = "这一轮出了意外错误（{}），已经停下。会话还在，接着说要做什么就行。";

}  // namespace

bool is_session_live(Guarded<AgentMap>& agents, const std::string& key) {
  auto lock = agents.lock();
  if (!lock) return true;
  return (*lock)->contains(key);
}

ResultEvent build_result_event(const TurnOutcome& o) {
  // A turn the user stopped is no failure: its result is what it had written.
  const bool failed = o.end_text.has_value() && !o.stopped;
  ResultEvent e{.is_error = failed,
                .duration_ms = o.duration_ms,
                .ttft_ms = o.ttft_ms,
                .num_turns = o.num_turns,
                .cost_in_cny = o.cost_in_cny,
                .usd_to_cny = kUsdToCny,
                .cost_source = cost_source_name(o.cost_source),
                .compactions = o.compactions,
                .result = failed ? *o.end_text : o.turn_text,
                .input_tokens = o.input_tokens,
                .cache_read_input_tokens = o.cache_read_input_tokens,
                .output_tokens = o.output_tokens,
                .tool_calls = o.tool_calls};
  if (o.cost && std::isfinite(*o.cost)) {
    if (o.cost_in_cny) {
      e.total_cost_cny = *o.cost;
    } else {
      e.total_cost_usd = *o.cost;
      const double cny = *o.cost * kUsdToCny;
      if (std::isfinite(cny)) e.total_cost_cny = cny;
    }
  }
  return e;
}

Json build_result_record(const TurnOutcome& o) { return build_result_event(o).to_json(); }

void session_lifecycle(AgentHost& host, SessionStart start) {
  ApprovalMaps approvals{host.pending_approvals, host.approval_inputs, host.remembered_approvals};
  WindowSink sink(host.bus, &approvals, start.key, start.log_path, start.started, start.seq_start);

  std::shared_ptr<http::Client> client;
  try {
    client = http::session_http_client();
  } catch (const std::exception& e) {
    sink.stderr_line(fmt::format("创建 HTTP 客户端失败：{}", e.what()));
    sink.exit(std::nullopt, "init-failed");
    return;
  }

  const std::string system_prompt = build_rules_prompt(start.config.work_dir);
  emit(sink, build_init_event(start.config.model(), start.config.work_dir, tool_catalogue_names()));
  (void)sweep_session_folders(start.config.work_dir);  // what writes killed in an earlier run left there
  // An undo or a shell step that the end of an earlier run cut short: finished or recorded, and said once.
  for (std::string& text : recover_checkpoints(checkpoints_dir(), start.key))
    emit(sink, NoticeEvent{.text = std::move(text)});
  if (!start.history.empty())
    sink.stderr_line(fmt::format("已接上上次的对话（{} 条消息）", start.history.size()));

  BackgroundAgents background{start.stop};
  auto tool_state = std::make_shared<SessionToolState>();
  const ServiceEndpoint service = host.service ? *host.service : ServiceEndpoint{};
  std::vector<Message>& history = start.history;

  while (true) {
    auto message = start.input.recv();
    if (!message) break;
    if (start.stop->load()) {
      if (!is_session_live(host.agents, start.key)) break;
      start.stop->store(false);
    }
    TurnInputs in{.system_prompt = system_prompt,
                  .sink = sink,
                  .background = &background,
                  .queue = &start.input,
                  .client = *client,
                  .config = start.config,
                  .history = history,
                  .message = *message,
                  .stop = start.stop,
                  .rounds_per_segment = host.limits.rounds_per_segment,
                  .segment_count = host.limits.segment_count,
                  .mode = ToolMode::main,
                  .tool_state = tool_state,
                  .stream_limits = host.limits.stream,
                  .client_share = client,
                  .service = service};
    TurnOutcome outcome;
    // A failure nobody expected (memory, a library's exception) ends this turn, not the session:
    // the conversation goes back to where it stood, so no half-done step stays in it.
    const std::vector<Message> before = history;
    try {
      outcome = run_turn(in);
    } catch (const std::exception& e) {
      history = before;
      outcome.end_text = fmt::format(kTurnFailedText, e.what());
    } catch (...) {
      history = before;
      outcome.end_text = fmt::format(kTurnFailedText, "未知错误");
    }

    emit(sink, build_result_event(outcome));
    if (outcome.end_text && !outcome.stopped) sink.stderr_line(*outcome.end_text);
    if (start.stop->load()) {
      if (!is_session_live(host.agents, start.key)) break;
      sink.stderr_line(kInterruptedLine);
      start.stop->store(false);
    }
  }
  // Step records still held for a full disk get their last chance; those that cannot be written
  // leave their running marks, and the next start records them from their copies.
  (void)flush_held_checkpoints(checkpoints_dir(), start.key);
  sink.exit(0, kSessionEnded);
}

}  // namespace velmo
