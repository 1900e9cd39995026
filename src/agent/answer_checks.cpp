/*
 * Turns one model answer or one model error into a Verdict: repeat the round, run tools, succeed
 * or end. TurnState carries the token budget, the running totals and the flags that limit how
 * often a recovery is tried, so both handlers must be given the same turn. Every repeat is
 * preceded by a notice to the sink and a call to set_back_round. An answer that is not repeated
 * goes into the history, if anything in it is worth keeping, and then to the sink as an event.
 */
#include "agent/answer_checks.h"

#include <charconv>
#include <fmt/format.h>

#include "agent/compaction.h"
#include "agent/messages.h"
#include "core/text.h"
#include "protocol/session_events.h"

namespace velmo {

namespace {

// Tells the model that older content was dropped for length, and that it should go on from what
// remains and read files again if needed.
constexpr const char* kOverflowNote =
    "（系统提示）上面这段对话太长，超过了模型的上下文上限，更早的内容已经被自动丢弃以让对话能继续。"
    "请基于剩下的内容接着做，必要时自己重新读一遍需要的文件。";

bool block_is(const Json& block, std::string_view type) {
  if (!block.is_object()) return false;
  auto t = block.find("type");
  return t != block.end() && t->is_string() && t->get_ref<const std::string&>() == type;
}

// The answer's blocks without its tool calls: what the history keeps of an answer whose calls never run.
Json without_tool_use(const Json& content) {
  if (!content.is_array()) return content;
  Json out = Json::array();
  for (const Json& b : content)
    if (!block_is(b, "tool_use")) out.push_back(b);
  return out;
}

// The search is case-sensitive, so the caller passes lower-cased text and lower-case words.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// Adds a text block's text to the turn's text; whether it shows more than white space.
bool add_turn_text(TurnState& turn, const Json& block) {
  if (!block_is(block, "text")) return false;
  auto tx = block.find("text");
  if (tx == block.end() || !tx->is_string()) return false;
  const std::string& text = tx->get_ref<const std::string&>();
  // The newline separates blocks and also rounds, since turn_text lives as long as the turn. Blank
  // text is appended too, though it does not count as visible.
  if (!turn.turn_text.empty()) turn.turn_text += "\n";
  turn.turn_text += text;
  return !trim_ws(text).empty();
}

// An answer the user stopped: what was written stays, on screen, in the turn's text and in the
// conversation as the assistant's (cut) answer. A thinking block cut mid-way has no signature and
// stays out of the conversation.
Verdict keep_stopped_answer(TurnState& turn, std::vector<Message>& history, EventSink& sink,
                            const providers::ModelAnswer& answer, const Json& content) {
  Json kept_blocks = Json::array();
  for (const Json& b : content) {
    add_turn_text(turn, b);
    if (!block_is(b, "tool_use") && !is_unsigned_thinking(b)) kept_blocks.push_back(b);
  }
  Json kept{{"role", "assistant"}, {"content", std::move(kept_blocks)}};
  // A stopped answer that held only a tool call, for example, may leave nothing to store; the
  // event below still carries the full content.
  if (assistant_says_something(kept)) history.push_back(std::move(kept));
  emit(sink, AssistantEvent{.content = content,
                            .input_tokens = answer.input_tokens,
                            .cache_read_input_tokens = answer.cache_read_input_tokens,
                            .output_tokens = answer.output_tokens});
  return Verdict::end;
}

}  // namespace

Verdict handle_model_answer(TurnState& turn, std::vector<Message>& history, EventSink& sink,
                            const providers::ModelAnswer& answer) {
  if (turn.ttft_ms == 0) turn.ttft_ms = answer.ttft_ms;
  turn.input_tokens += answer.input_tokens;
  turn.cache_read_input_tokens += answer.cache_read_input_tokens;
  turn.output_tokens += answer.output_tokens;

  const Json& content = answer.content.is_array() ? answer.content : Json::array();
  // Checked before the tests for empty answers, so stopping early is not reported as a model that
  // returned nothing.
  if (answer.stopped) return keep_stopped_answer(turn, history, sink, answer, content);
  bool has_tool_use = false;
  bool visible_text = false;
  for (const Json& b : content) {
    if (block_is(b, "tool_use")) has_tool_use = true;
    if (add_turn_text(turn, b)) visible_text = true;
  }
  const bool max_tokens_stop = answer.stop_reason == "max_tokens";
  // An answer cut at the token limit may end inside a tool call's arguments, so none of its calls
  // run.
  const bool asks_tools = has_tool_use && !max_tokens_stop;

  std::optional<std::string> end_text;
  // A cut answer with a tool call but no visible text also enters here, so kTruncatedToolCallsText
  // further down is reached only when some text was shown.
  if (!answer.interruption_note && !asks_tools && !visible_text) {
    if (max_tokens_stop) {
      // Raising needs room below the cap. With 8000 current and a cap of 32000, the first such
      // answer repeats at 32000; a second one finds current equal to the cap and ends the turn.
      // The history is untouched, so the same question goes out again, but the tokens spent stay
      // in the totals.
      if (turn.thinking_raises < kMaxThinkingRaises && turn.max_tokens_current < turn.max_tokens_cap) {
        emit(sink, NoticeEvent{.text = fmt::format(
                                   "这一轮模型只「想」没写：{} 个 token 全被思考吃光了。已经把单次额度提到 {}，同一个问题原样重发一次。",
                                   turn.max_tokens_current, turn.max_tokens_cap)});
        turn.max_tokens_current = turn.max_tokens_cap;
        ++turn.thinking_raises;
        turn.set_back_round();
        return Verdict::repeat;
      }
      end_text = fmt::format(
          "模型这一轮把 {} 个 token 全用在「思考」上了，正文一个字都没写出来。{}。这不是你的操作问题：把任务说小一点（拆成两步问），或换一个思考更短的模型。",
          turn.max_tokens_current,
          turn.thinking_raises == 0 ? "这个渠道最多只给到这么多，再往上会被上游直接拒" : "试过把额度升上去重发");
    } else {
      end_text = fmt::format("模型这一轮没有返回任何内容（stop_reason = {}）。再问一次试试。",
                             answer.stop_reason.empty() ? std::string("未知") : answer.stop_reason);
    }
  }
  if (!end_text && answer.interruption_note) end_text = *answer.interruption_note;
  if (!end_text && max_tokens_stop && has_tool_use) end_text = kTruncatedToolCallsText;

  const bool runs_tools = !end_text && asks_tools;
  // A tool call that will not run stays out of the conversation, so no later request carries a
  // tool_use without its result; an answer left with nothing to say stays out altogether. The event
  // keeps the answer as it came.
  Json kept{{"role", "assistant"}, {"content", runs_tools ? content : without_tool_use(content)}};
  if (assistant_says_something(kept)) history.push_back(std::move(kept));
  emit(sink, AssistantEvent{.content = content,
                            .input_tokens = answer.input_tokens,
                            .cache_read_input_tokens = answer.cache_read_input_tokens,
                            .output_tokens = answer.output_tokens});

  if (end_text) {
    turn.end_text = std::move(end_text);
    return Verdict::end;
  }
  return runs_tools ? Verdict::tool_round : Verdict::success;
}

uint32_t parse_max_tokens_limit(std::string_view lower) {
  // Patterns are tried in this order, not in order of position, and each only at its first
  // occurrence. "must be <= 8192" gives 8192; "<= x, maximum is 4096" finds no digits after the
  // first pattern and takes 4096 from the second.
  for (std::string_view pattern : {"<=", "maximum is ", "maximum: ", "max is "}) {
    const size_t at = lower.find(pattern);
    if (at == std::string_view::npos) continue;
    size_t i = at + pattern.size();
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '\n' || lower[i] == '\r' ||
                                lower[i] == '\f' || lower[i] == '\v'))
      ++i;
    size_t j = i;
    while (j < lower.size() && lower[j] >= '0' && lower[j] <= '9') ++j;
    if (j == i) continue;
    uint32_t value = 0;
    auto [p, ec] = std::from_chars(lower.data() + i, lower.data() + j, value);
    // A number too large for 32 bits fails here and the next pattern is tried.
    if (ec == std::errc() && p == lower.data() + j) return value;
  }
  return kDefaultMaxTokensLimit;
}

std::optional<size_t> overflow_trim_cut(const std::vector<Message>& history, uint64_t target) {
  const size_t n = history.size();
  if (n < 4) return std::nullopt;
  // This start means that nothing fits: the loop stops at n - 3, so if no s meets the target, the
  // check after it returns none.
  size_t start = n - 2;
  for (size_t s = 0; s + 3 <= n; ++s) {
    if (conversation_estimate(history, s) <= target) {
      start = s;
      break;
    }
  }
  if (start + 2 >= n) return std::nullopt;
  // Moves forward to a user text or assistant message, so the kept part opens with neither a tool
  // result nor another kind, and leaves at least three messages. With n = 6 and a fit at 2, a
  // message 2 of another kind is passed over and an assistant message 3 gives 3. A cut at 0 would
  // drop nothing, so it counts as none.
  for (size_t i = start; i + 3 <= n; ++i) {
    const Json& m = history[i];
    const bool assistant = m.is_object() && m.contains("role") && m["role"] == "assistant";
    if (is_user_text_message(m) || assistant) {
      if (i == 0) return std::nullopt;
      return i;
    }
  }
  return std::nullopt;
}

Verdict handle_model_error(TurnState& turn, std::vector<Message>& history, EventSink& sink,
                           const std::atomic<bool>& stop, uint64_t context_window, const std::string& error) {
  if (stop.load()) return Verdict::end;
  const std::string lower = to_lower_ascii(error);
  if (!turn.overflow_trimmed && contains_any(lower, {"context limit", "context_length", "maximum context",
                                                     "exceeds the context", "input is too long"})) {
    // Set even if no cut is found, so trimming is tried once per turn; the error then falls
    // through to the checks below.
    turn.overflow_trimmed = true;
    // Half the window leaves room for the answer and further rounds: 200000 gives a target of
    // 100000.
    const uint64_t target = context_window == 0 ? kOverflowTargetWithoutWindow : context_window / 2;
    if (auto cut = overflow_trim_cut(history, target)) {
      history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(*cut));
      build_compacted_messages(history, kOverflowNote);
      emit(sink, NoticeEvent{.text = "这个会话的上下文超过了模型上限，已经自动丢掉最早的一段历史，重试一次。"});
      turn.set_back_round();
      return Verdict::repeat;
    }
  }
  if (!turn.max_tokens_lowered && lower.find("max_tokens") != std::string::npos) {
    const uint32_t limit = parse_max_tokens_limit(lower);
    turn.max_tokens_lowered = true;
    const uint32_t old = turn.max_tokens_current;
    // The cap moves with the limit, so a later thinking raise in handle_model_answer cannot go
    // past it. With 32000 current and a limit of 8192 both become 8192; with 4000 current only the
    // cap changes.
    turn.max_tokens_cap = limit;
    turn.max_tokens_current = std::min(old, limit);
    emit(sink, NoticeEvent{.text = fmt::format("上游这个渠道单次最多只能生成 {} 个 token（我们原来要 {}），已经自动降下来重试。",
                                               turn.max_tokens_current, old)});
    turn.set_back_round();
    return Verdict::repeat;
  }
  turn.end_text = error;
  return Verdict::end;
}

}  // namespace velmo
