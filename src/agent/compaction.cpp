/*
 * Shrinks a conversation whose estimate has reached a threshold. compact_history picks a cut, has
 * the configured model condense the messages before it, and rebuilds the history from the memo and
 * the messages from the cut on. The helpers hand plain values along: a cut index, a request text,
 * then a memo or a reason for failing. The caller's history is assigned in one step once a
 * non-blank memo is in hand, so a stopped or failed request leaves it whole.
 */
#include "agent/compaction.h"

#include <fmt/format.h>

#include "agent/messages.h"
#include "core/json.h"
#include "core/text.h"
#include "protocol/session_events.h"
#include "providers/endpoints.h"
#include "providers/error_text.h"
#include "providers/wire_request.h"

namespace velmo {

namespace {

// The answer goes into the history without any clean-up, so the model is told here to send nothing
// but the memo.
constexpr const char* kSummarySystem =
    "你是一个对话压缩器。只输出压缩后的备忘正文，不要任何开场白、不要复述原文、不要解释你在做什么。";

constexpr const char* kSummaryIntro[] = {
    "下面是一段你和用户之前的对话记录（可能已被截断）。",
    "请把它压缩成一段**给未来的你看的备忘**，要求：",
    "1. 用户提过什么要求、说过什么偏好、**否掉过什么做法** —— 这些必须留住；",
    "2. **已经定下来的决定**：选定的方案、定稿的名字/数值/口径、说好不再改口的东西；",
    "3. 已经改过哪些文件（**写全路径**）、改成了什么、还剩什么没做完；",
    "4. **当前在做的任务是什么、下一步该干什么**；",
    "5. 遇到过的坑、试过但失败的路子（免得再试一遍）；",
    "6. 用要点写，不要客套话，不要复述原文；",
    "7. 只输出备忘本身，不要写「好的，我来总结」这类开场白。",
};

bool is_blank(std::string_view s) { return trim_ws(s).empty(); }

// Candidates come in ascending order, so the first that fits keeps the most messages. If none
// fits, the last one is taken and the kept part may exceed the budget.
std::optional<size_t> pick(const std::vector<Message>& messages, const std::vector<size_t>& candidates,
                           uint64_t keep_budget) {
  if (candidates.empty()) return std::nullopt;
  for (size_t c : candidates)
    if (conversation_estimate(messages, c) <= keep_budget) return c;
  return candidates.back();
}

// The memo of a summary answer; a reason text when there is none to be had.
std::expected<std::string, std::string> request_summary(http::Client& client, const SessionConfig& config,
                                                        const std::string& request_text,
                                                        const std::atomic<bool>& stop) {
  Json body = {
      {"model", config.model()},
      {"max_tokens", kSummaryMaxTokens},
      {"system", kSummarySystem},
      {"messages", Json::array({Json{{"role", "user"},
                                     {"content", Json::array({Json{{"type", "text"}, {"text", request_text}}})}}})},
  };
  http::Request req = http::Request::post(config.provider.endpoint_url);
  if (config.openai_format())
    req.header("authorization", fmt::format("Bearer {}", config.provider.api_key));
  else
    providers::apply_model_headers(req, config.provider.api_key, false);
  req.json(providers::wire_request(body, config.openai_format()));
  auto answer = client.send(req, {}, &stop);
  if (!answer) return std::unexpected(providers::describe_request_error(answer.error()));
  // A body that failed to arrive counts as empty, so a partial one is neither parsed nor quoted in
  // an error.
  const std::string text = answer->body_error ? std::string() : answer->body;
  // Checked before parsing, so an error status is reported as such and not as malformed JSON.
  if (!answer->ok()) return std::unexpected(providers::classify_model_error(static_cast<uint16_t>(answer->status), text));
  auto read = parse_json_strict(text);
  if (!read)
    return std::unexpected(
        fmt::format("返回的不是合法 JSON：{}（{}）", read.error().message, providers::error_body_text(text)));
  const Json& parsed = *read;
  std::string memo;
  if (config.openai_format()) {
    const Json::json_pointer ptr("/choices/0/message/content");
    if (parsed.contains(ptr) && parsed.at(ptr).is_string()) memo = parsed.at(ptr).get<std::string>();
  } else if (parsed.is_object()) {
    auto content = parsed.find("content");
    if (content != parsed.end() && content->is_array()) {
      // Text blocks are joined with nothing between them and other blocks are skipped: "a", a
      // non-text block and "b" give "ab".
      for (const Json& block : *content) {
        if (!block.is_object()) continue;
        auto t = block.find("type");
        auto tx = block.find("text");
        if (t != block.end() && *t == "text" && tx != block.end() && tx->is_string())
          memo += tx->get_ref<const std::string&>();
      }
    }
  }
  // Empty when the answer parsed but held no text. That is no error here; compact_history turns it
  // down with its blank check.
  return memo;
}

}  // namespace

void build_compacted_messages(std::vector<Message>& messages, const std::string& note) {
  if (messages.empty() || !messages.front().is_object()) return;
  Json block = {{"type", "text"}, {"text", fmt::format(kCompactNoteFormat, note)}};
  Json& first = messages.front();
  auto role = first.find("role");
  if (role != first.end() && *role == "assistant") {
    messages.insert(messages.begin(), Json{{"role", "user"}, {"content", Json::array({std::move(block)})}});
    // The insert shifts the elements and may reallocate, so `first` and `role` are no longer valid
    // past this point.
    return;
  }
  auto content = first.find("content");
  if (content == first.end()) return;
  if (content->is_array()) {
    content->insert(content->begin(), std::move(block));
  } else if (content->is_string()) {
    // The old text is copied out before the assignment below replaces the string with an array of
    // two blocks.
    Json old = {{"type", "text"}, {"text", content->get<std::string>()}};
    *content = Json::array({std::move(block), std::move(old)});
  }
}

std::optional<size_t> choose_compaction_cut(const std::vector<Message>& messages, uint64_t keep_budget) {
  std::vector<size_t> primary;
  // Starts at 1 so that at least one message lies before the cut. With user texts at 0, 4 and 8
  // the candidates are 4 and 8; 8 is chosen when the part from 4 on is over budget.
  for (size_t i = 1; i < messages.size(); ++i)
    if (is_user_text_message(messages[i])) primary.push_back(i);
  if (!primary.empty()) return pick(messages, primary, keep_budget);
  std::vector<size_t> fallback;
  // Reached only when no later user text exists, as in one long run of tool calls. Starting the
  // kept part at an assistant message keeps its tool calls together with the results that follow.
  // Index 1 is left out: with assistant messages at 1 and 3, only 3 is a candidate.
  for (size_t i = 2; i < messages.size(); ++i) {
    const Json& m = messages[i];
    if (m.is_object() && m.contains("role") && m["role"] == "assistant") fallback.push_back(i);
  }
  return pick(messages, fallback, keep_budget);
}

std::string compaction_request_text(const std::vector<Message>& summarised) {
  std::string transcript;
  for (const Json& m : summarised) {
    std::string text = extract_message_text(m);
    if (is_blank(text)) continue;
    const bool assistant = m.is_object() && m.contains("role") && m["role"] == "assistant";
    // The limit counts characters, not bytes: 4000 stay whole, while 4001 become the first 4000
    // plus the marker.
    if (char_count(text) > kTranscriptMessageChars)
      text = std::string(cut_chars(text, kTranscriptMessageChars)) + "\n…（此处过长已截断）";
    transcript += fmt::format("【{}】{}\n", assistant ? "助手" : "用户", text);
  }
  std::string out;
  for (const char* line : kSummaryIntro) {
    out += line;
    out += '\n';
  }
  out += "\n===== 对话记录 =====\n";
  out += transcript;
  return out;
}

bool compact_history(http::Client& client, const SessionConfig& config, std::vector<Message>& history,
                     EventSink& sink, const std::atomic<bool>& stop, uint64_t threshold) {
  const uint64_t cw = config.context_window();
  if (cw == 0) return false;
  const uint64_t before = conversation_estimate(history);
  if (before < threshold) return false;
  if (history.size() < 2) return false;
  // A quarter of the window is the target for the kept part: 128000 gives a budget of 32000.
  const auto cut = choose_compaction_cut(history, cw / 4);
  if (!cut) return false;

  std::vector<Message> summarised(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(*cut));
  // Starts out as the "stopped" error, so a stop raised before the request takes the same failure
  // path without any network traffic.
  std::expected<std::string, std::string> memo = std::unexpected(std::string("已停止"));
  if (!stop.load()) memo = request_summary(client, config, compaction_request_text(summarised), stop);
  if (!memo) {
    sink.stderr_line(fmt::format("[压缩] 摘要失败（{}），本轮沿用完整历史", memo.error()));
    return false;
  }
  // A blank memo must not pass, or the older messages would be dropped with nothing in their
  // place.
  if (is_blank(*memo)) {
    sink.stderr_line("[压缩] 摘要返回空内容，本轮沿用完整历史");
    return false;
  }
  std::vector<Message> kept(history.begin() + static_cast<std::ptrdiff_t>(*cut), history.end());
  build_compacted_messages(kept, *memo);
  history = std::move(kept);
  const uint64_t after = conversation_estimate(history);
  // The kept count is taken after the rebuild: 10 messages cut at 6 report 6 dropped and 4 kept,
  // or 5 kept when the memo became a message of its own.
  emit(sink, CompactEvent{.before_tokens = before,
                          .after_tokens = after,
                          .dropped_messages = *cut,
                          .kept_messages = history.size(),
                          .summary = *memo});
  return true;
}

}  // namespace velmo
