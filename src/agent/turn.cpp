/*
 * Runs one user turn from the prompt to its outcome. run_turn loops over rounds: each takes in
 * queued messages and finished background results, trims the context, streams a model request, and
 * then repeats, ends or runs a tool round whose results go back as the next user message.
 * TurnState gathers counters and texts, while the caller's history is edited in place and sent
 * again with every request. New blocks must enter the history before upkeep measures it, and
 * upkeep must finish before the request body copies it.
 */
#include "agent/turn.h"

#include <cstdio>
#include <fmt/format.h>

#include "agent/answer_checks.h"
#include "agent/compaction.h"
#include "agent/mcp_launch.h"
#include "agent/messages.h"
#include "agent/tool_round.h"
#include "agent/user_message.h"
#include "agent/window_sink.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/tool_journal.h"
#include "history/log_store.h"
#include "protocol/session_events.h"
#include "tools/catalogue.h"

namespace velmo {

namespace {

constexpr const char* kNoToolResultText = "模型声称要调用工具，但没给出任何工具调用，已中断";
constexpr const char* kNeverCalledText = "这一轮没有产生任何回复（模型一次都没被调用）。再问一次试试。";
constexpr const char* kNothingVisibleText =
    "这一轮没有产生任何可见回复：模型既没写正文、也没真正执行工具。再问一次通常就好；要是经常这样，把任务拆小一点。";

// Flushed per line, so the text shows at once even when stdout is a pipe or file with full
// buffering.
void console_line(const std::string& text) {
  std::fprintf(stdout, "[agent] %s\n", text.c_str());
  std::fflush(stdout);
}

// Unlisted media types fall back to "png" for the file name; the saved entry still records the
// real media type.
const char* image_extension(const std::string& media_type) {
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/webp") return "webp";
  return "png";
}

bool has_tool_result(const Json& message) {
  if (!message.is_object()) return false;
  auto c = message.find("content");
  if (c == message.end() || !c->is_array()) return false;
  for (const Json& b : *c)
    if (b.is_object() && b.value("type", "") == "tool_result") return true;
  return false;
}

// Appends blocks to the last message when it is a user message with array content, else as a new
// user message.
void append_user_blocks(std::vector<Message>& history, Json blocks) {
  // Merging keeps two user messages from standing in a row: text queued during a tool round joins
  // the message that holds that round's results.
  if (!history.empty()) {
    Json& last = history.back();
    if (last.is_object() && last.value("role", "") == "user" && last.contains("content") &&
        last["content"].is_array()) {
      for (auto& b : blocks) last["content"].push_back(std::move(b));
      return;
    }
  }
  history.push_back(Json{{"role", "user"}, {"content", std::move(blocks)}});
}

// Step 1 of a round when limits apply: true when the turn must end (budget exhausted).
bool advance_segment(TurnState& st, const TurnInputs& in) {
  // With segment 1 of 3 and its 20 rounds used up, the segment becomes 2, the counter goes back to
  // 0 and the notice gives 60 as the total. When the last segment is full, the turn ends instead.
  if (st.rounds_in_segment < in.rounds_per_segment) return false;
  const uint32_t total = in.segment_count * in.rounds_per_segment;
  if (st.segment >= in.segment_count) {
    // Pausing, rather than setting an end text, also keeps run_turn from adding its text about an
    // empty reply.
    st.paused = true;
    const std::string text = fmt::format(
        "这一轮的工具额度跑满了（{} 段 × {} 轮 = {} 轮）。没出错，已经做出来的东西都在工作目录里。要接着干就点下面的「继续」。",
        in.segment_count, in.rounds_per_segment, total);
    emit(in.sink, NoticeEvent{.text = text, .resumable = true});
    console_line(text);
    return true;
  }
  ++st.segment;
  st.rounds_in_segment = 0;
  const std::string text =
      fmt::format("已自动续上第 {}/{} 段（每段最多 {} 轮，总共最多 {} 轮）。任务还在跑，随时可以按停止。", st.segment,
                  in.segment_count, in.rounds_per_segment, total);
  emit(in.sink, NoticeEvent{.text = text,
                            .segment = NoticeEvent::Segment{st.segment, in.segment_count, in.rounds_per_segment}});
  console_line(text);
  return false;
}

// Two stages, both capped by constants: from 60% of the window old tool results are blanked, and
// 70% is the threshold given to compaction. A window of 200000 gives 120000 and 140000 before the
// caps. A window of 0 turns upkeep off, which also avoids dividing by it in the notice.
void context_upkeep(TurnState& st, TurnInputs& in) {
  const uint64_t cw = in.config.context_window();
  if (cw == 0) return;
  // Measured once before clearing, so the percentage in the notice is the level that triggered it.
  const uint64_t total = conversation_estimate(in.history);
  if (total >= std::min(cw * 6 / 10, kClearThresholdCap)) {
    const size_t cleared = clear_old_tool_results(in.history);
    if (cleared != 0)
      emit(in.sink, NoticeEvent{.text = fmt::format(
                                    "上下文到 {}%，已清掉 {} 条不再需要的工具结果（只清理旧的，最近的保留）。",
                                    total * 100 / cw, cleared)});
  }
  if (compact_history(in.client, in.config, in.history, in.sink, *in.stop, std::min(cw * 7 / 10, kCompactThresholdCap)))
    ++st.compactions;
}

// Only the user's own words count: a sub-agent's prompt is written by the model and must not
// grant the parent session picture-edit consent.
void note_text(TurnInputs& in, const std::string& text) {
  if (in.tool_state && in.mode == ToolMode::main) note_user_message(*in.tool_state, text);
}

}  // namespace

Json image_block(const std::string& media_type, const std::string& data) {
  return Json{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", media_type}, {"data", data}}}};
}

Json user_content_blocks(const InputMessage& message) {
  Json blocks = Json::array();
  for (const auto& img : message.images) blocks.push_back(image_block(img.media_type, img.data));
  if (!message.text.empty()) blocks.push_back(Json{{"type", "text"}, {"text", message.text}});
  // A message with neither images nor text still yields one block, so the content array is never
  // empty.
  if (blocks.empty()) blocks.push_back(Json{{"type", "text"}, {"text", ""}});
  return blocks;
}

// Only the main conversation gets the MCP tools, placed after the built-in ones; both sub-agent
// modes ignore `mcp_tools`.
Json turn_tool_list(ToolMode mode, const std::vector<Json>& mcp_tools) {
  Json list;
  switch (mode) {
    case ToolMode::main:
      list = tool_definitions_json(tool_catalogue());
      for (const auto& t : mcp_tools) list.push_back(t);
      break;
    case ToolMode::readonly_subagent:
      list = tool_definitions_json(subagent_tool_catalogue(false));
      break;
    case ToolMode::write_subagent:
      list = tool_definitions_json(subagent_tool_catalogue(true));
      break;
  }
  return list;
}

// Saving is best effort: an image that cannot be decoded or written is left out of the entries and
// the turn goes on, since the model gets its images from the history. The key is checked first
// because it picks the folder.
Json save_user_images(const std::string& session_key, const std::vector<InputImage>& images) {
  Json entries = Json::array();
  if (images.empty() || !is_valid_session_key(session_key)) return entries;
  const auto dir = session_images_dir(session_key);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return entries;
  // One stamp serves the whole message and the index tells the files apart. If the second of three
  // images fails, the names end in -0 and -2.
  const int64_t stamp = unix_ms();
  for (size_t i = 0; i < images.size(); ++i) {
    auto bytes = base64_decode(images[i].data);
    if (!bytes) continue;
    const std::string name = fmt::format("{}-{}.{}", stamp, i, image_extension(images[i].media_type));
    if (!write_atomic(dir / name, *bytes)) continue;
    entries.push_back(Json{{"file", name}, {"mime", images[i].media_type}, {"bytes", bytes->size()}});
  }
  return entries;
}

// Counts messages that hold tool results, not single blocks, and leaves the newest
// kToolResultsKeptUncleared of them alone. Returns the number of blocks rewritten.
size_t clear_old_tool_results(std::vector<Message>& history) {
  std::vector<size_t> holders;
  for (size_t i = 0; i < history.size(); ++i)
    if (has_tool_result(history[i])) holders.push_back(i);
  if (holders.size() <= kToolResultsKeptUncleared) return 0;
  size_t count = 0;
  // Adding on the left avoids an unsigned subtraction. Were the constant 3, five holders would
  // have the first two cleared.
  for (size_t k = 0; k + kToolResultsKeptUncleared < holders.size(); ++k) {
    for (Json& b : history[holders[k]]["content"]) {
      if (!b.is_object() || b.value("type", "") != "tool_result") continue;
      // Only the content is replaced; the block and its tool_use_id stay, so every tool_use keeps
      // its matching result.
      b["content"] = Json::array({Json{{"type", "text"}, {"text", kClearedToolResultText}}});
      ++count;
    }
  }
  return count;
}

// Needs a non-null `stop`, which is dereferenced at once. It works on the calling thread and
// leaves the history as the next turn will find it.
TurnOutcome run_turn(TurnInputs& in) {
  EventSink& sink = in.sink;
  const std::atomic<bool>& stop = *in.stop;

  // Turn start.
  in.history.push_back(Json{{"role", "user"}, {"content", user_content_blocks(in.message)}});
  {
    PromptEvent prompt{.text = in.message.text};
    Json saved = save_user_images(sink.session_key(), in.message.images);
    // The event carries the saved file entries, not the image data.
    if (!saved.empty()) prompt.images = std::move(saved);
    emit(sink, prompt);
  }
  note_text(in, in.message.text);
  std::vector<Json> mcp_tools;
  if (in.mode == ToolMode::main)
    mcp_tools = prepare_mcp_tools(sink, sink.session_key(), in.mode, in.approval_wait, in.stop.get());
  // Built once ahead of the loop, so all requests of the turn offer the same tools and the gate
  // checks against that same list.
  const Json tools = turn_tool_list(in.mode, mcp_tools);

  const MonoInstant start = MonoClock::now();
  TurnState st;
  // A sub-agent with its own journal key reads its own file; an empty key means the session's
  // journal.
  ToolJournal journal =
      load_tool_journal(tool_journal_path(in.journal_key.empty() ? sink.session_key() : in.journal_key));
  ToolRoundMemory round_memory;
  // Without a shared state a fresh one is made here, outside the loop, so it lasts across the
  // rounds of this turn.
  const std::shared_ptr<SessionToolState> tool_state =
      in.tool_state ? in.tool_state : std::make_shared<SessionToolState>();

  while (true) {
    // Checked before the counters go up, so a round that a stop prevents is not counted.
    if (stop.load()) break;
    if (advance_segment(st, in)) break;
    ++st.rounds_in_segment;
    ++st.total_rounds;

    // Messages the user sent while the turn runs, and finished background sub-agents.
    Json blocks = Json::array();
    std::vector<std::string> queued_texts;
    if (in.queue) {
      // Drains everything waiting, so several queued messages reach the model in one request.
      // Texts of only whitespace are dropped.
      while (auto m = in.queue->try_recv()) {
        for (const auto& img : m->images) blocks.push_back(image_block(img.media_type, img.data));
        const std::string trimmed(trim_ws(m->text));
        if (!trimmed.empty()) {
          blocks.push_back(Json{{"type", "text"}, {"text", trimmed}});
          queued_texts.push_back(trimmed);
        }
      }
    }
    if (in.background) {
      const std::string collected = collect_background_results(*in.background);
      if (!collected.empty()) blocks.push_back(Json{{"type", "text"}, {"text", collected}});
    }
    if (!blocks.empty()) append_user_blocks(in.history, std::move(blocks));
    for (const auto& text : queued_texts) {
      emit(sink, PromptEvent{.text = text});
      note_text(in, text);
    }

    emit_task_state(sink, TaskState::waiting_model);
    // Placed after the new blocks are appended, so that they are part of the estimate.
    context_upkeep(st, in);

    // The history is copied into the body, which is built anew each round; handling the answer can
    // change the history without touching the request.
    Json body = {{"model", in.config.model()}, {"max_tokens", st.max_tokens_current}, {"system", in.system_prompt},
                 {"tools", tools},             {"messages", Json(in.history)},     {"stream", true}};
    auto answer = providers::stream_model_request(in.client, in.config.provider, body, sink, stop, start,
                                                  in.stream_limits);
    Verdict verdict;
    if (answer) {
      verdict = handle_model_answer(st, in.history, sink, *answer);
    } else {
      verdict = handle_model_error(st, in.history, sink, stop, in.config.context_window(), answer.error());
    }
    // A repeat goes through the loop head again: it meets the stop flag and the segment budget and
    // counts as another round.
    if (verdict == Verdict::repeat) continue;
    if (verdict != Verdict::tool_round) break;

    // The tool round.
    ToolContext ctx;
    ctx.session_key = in.tool_key.empty() ? sink.session_key() : in.tool_key;
    ctx.workdir = in.config.work_dir;
    ctx.stop = in.stop;
    ctx.state = tool_state;
    ctx.service = in.service;
    GateContext gate{.sink = sink,
                     .config = in.config,
                     .mode = in.mode,
                     .tool_list = tools,
                     .stop = in.stop,
                     .background = in.background,
                     .client = &in.client,
                     .client_share = in.client_share,
                     .tool_state = tool_state,
                     .stream_limits = in.stream_limits,
                     .journal_key = in.journal_key,
                     .approval_wait = in.approval_wait,
                     .service = in.service};
    // The request refers to the answer's content, the journal and the round memory, so all three
    // must outlive run_tool_round.
    ToolRoundRequest req{answer->content, std::move(gate), std::move(ctx), journal, round_memory};
    // A sub-agent's steps belong to the session that asked for them, so that it can undo them.
    req.checkpoint_key = in.tool_key;
    ToolRoundResult round = run_tool_round(req);
    st.tool_calls += round.tool_calls;
    // Foreground sub-agent tokens are added to the turn's own, so the cost at the end covers them.
    st.input_tokens += round.subagent_tokens.input_tokens;
    st.cache_read_input_tokens += round.subagent_tokens.cache_read_input_tokens;
    st.output_tokens += round.subagent_tokens.output_tokens;
    // Checked before the repeat text: when a round yields both, the turn pauses and can be
    // resumed.
    if (round.stop_notice) {
      st.paused = true;
      emit_waiting_confirm(sink, *round.stop_notice);
      emit(sink, NoticeEvent{.text = *round.stop_notice, .resumable = true});
      // This round's results never enter the history, so its last message is taken off too; a
      // tool_use left there without a tool_result would make the next request invalid.
      if (!in.history.empty()) in.history.pop_back();
      break;
    }
    if (round.repeat_end_text) {
      st.end_text = *round.repeat_end_text;
      if (!in.history.empty()) in.history.pop_back();
      break;
    }
    // The verdict asked for a tool round, but the answer held no tool_use block to carry out.
    if (round.tool_results.empty()) {
      st.end_text = kNoToolResultText;
      break;
    }
    in.history.push_back(Json{{"role", "user"}, {"content", round.tool_results}});
    emit(sink, UserEvent{.content = round.tool_results});
  }

  // End of the turn.
  if (!st.end_text && !stop.load()) {
    if (compact_history(in.client, in.config, in.history, sink, stop, in.config.context_window() / 2))
      ++st.compactions;
  }
  // Must run before the turn text is moved into the outcome. A stop raised before the first round
  // lands here with zero rounds and gets the text saying the model was never called.
  if (!st.end_text && !st.paused && trim_ws(st.turn_text).empty())
    st.end_text = st.total_rounds == 0 ? kNeverCalledText : kNothingVisibleText;

  const TurnCost cost = compute_turn_cost(in.config, st.input_tokens, st.cache_read_input_tokens, st.output_tokens);
  emit_task_state(sink, TaskState::done);

  TurnOutcome out;
  out.cost = cost.cost;
  out.cost_in_cny = cost.in_cny;
  out.cost_source = cost.source;
  out.turn_text = std::move(st.turn_text);
  out.end_text = std::move(st.end_text);
  // Read again at the very end, so a stop raised during the closing steps is reported too.
  out.stopped = stop.load();
  out.ttft_ms = st.ttft_ms;
  out.duration_ms = elapsed_ms(start, MonoClock::now());
  out.input_tokens = st.input_tokens;
  out.cache_read_input_tokens = st.cache_read_input_tokens;
  out.output_tokens = st.output_tokens;
  // Counts rounds begun, repeated requests included, not user turns.
  out.num_turns = st.total_rounds;
  out.tool_calls = st.tool_calls;
  out.compactions = st.compactions;
  return out;
}

}  // namespace velmo
