/*
 * Runs one model call as a series of attempts over the same serialised body. In attempt, body
 * chunks pass through the SSE framer, are parsed as JSON and are folded into a StreamAnswer made
 * fresh for that attempt. A failed attempt returns a Failure that says whether to try again and
 * what text can be saved. stream_model_request checks the stop flag first, then retries after a
 * wait, then falls back to the partial answer or the error text.
 */
#include "providers/stream_request.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "protocol/session_events.h"
#include "providers/endpoints.h"
#include "providers/error_text.h"
#include "providers/openai_request.h"
#include "providers/openai_stream.h"
#include "providers/sse.h"
#include "providers/stream_parser.h"
#include "providers/wire_request.h"

namespace velmo::providers {

namespace {

// Sessions already told that their context is large; kept for the life of the process.
std::mutex large_context_mu;
std::set<std::string> large_context_notified;

// partial holds either what was written before a stop, with its stopped flag set, or the closed
// blocks of a broken stream.
struct Failure {
  std::string message;
  bool retryable = false;
  std::optional<ModelAnswer> partial;
};

using Outcome = std::expected<ModelAnswer, Failure>;

// What a stop leaves of the answer being streamed: every closed text or thinking block, and the block
// that was streaming when it is one of those and holds something. Tool calls go: a stopped turn
// runs none. Nothing at all when no text or thinking had arrived.
std::optional<ModelAnswer> written_before_stop(StreamAnswer& answer) {
  // Moves the block contents out of answer, so they must not be read from it afterwards. With
  // closed thinking, open text "Hel" and an open tool call, the first two are kept.
  ModelAnswer out;
  out.stopped = true;
  for (auto& [_, block] : answer.blocks) {
    Json& c = block.content;
    if (!c.is_object()) continue;
    const std::string type = c.value("type", "");
    const char* field = type == "text" ? "text" : type == "thinking" ? "thinking" : nullptr;
    if (!field) continue;
    auto it = c.find(field);
    if (it == c.end() || !it->is_string()) continue;
    if (!block.stopped && it->get_ref<const std::string&>().empty()) continue;
    out.content.push_back(std::move(c));
  }
  if (out.content.empty()) return std::nullopt;
  out.input_tokens = answer.input_tokens;
  out.cache_read_input_tokens = answer.cache_read_input_tokens;
  out.output_tokens = answer.output_tokens;
  out.ttft_ms = answer.first_token_ms ? answer.first_token_ms : answer.first_byte_ms;
  return out;
}

Failure stopped(StreamAnswer& answer) { return Failure{kStoppedText, false, written_before_stop(answer)}; }

void notice_large_context(size_t length, EventSink& sink) {
  if (length <= kLargeContextBytes) return;
  const std::string& key = sink.session_key();
  if (key.empty()) return;
  bool fresh = false;
  {
    std::lock_guard lk(large_context_mu);
    // insert reports true to one caller only, so two calls of a session at the same time give one
    // notice. The notice itself is sent after the lock is released.
    fresh = large_context_notified.insert(key).second;
  }
  if (!fresh) return;
  emit(sink, NoticeEvent{.text = fmt::format(
                             "这次上下文比较大（约 {} 万字符），模型首字节可能要等 1–2 分钟；我最多等 {} 秒，不会无声卡死。",
                             length / 10000, kFirstByteWaitMs / 1000)});
}

// Rounds up, so 1500 ms reads as 2 and 200 ms as 1, not 0.
std::string seconds_text(int64_t ms) { return fmt::format("{}", (ms + 999) / 1000); }

Outcome attempt(http::Client& client, const ProviderClient& provider, const std::string& body_text, EventSink& sink,
                const std::atomic<bool>& stop, MonoInstant start, const StreamLimits& limits) {
  http::Request req = http::Request::post(provider.endpoint_url);
  apply_model_headers(req, provider.api_key, provider.chat_completions);
  req.header("accept", "text/event-stream");
  req.json_text(body_text);

  StreamAnswer answer;
  SseFramer framer;
  std::optional<OpenAiStreamState> converter;
  if (provider.chat_completions) converter.emplace();
  OpenAiStreamState* conv = converter ? &*converter : nullptr;
  bool saw_stop = false;

  auto on_data = [&](std::string_view data) {
    Json event = parse_outside_json(data);
    if (event.is_discarded()) return;  // the [DONE] marker and other non-JSON payloads
    drive_openai_stream(conv, event, answer, start, sink);
  };
  const http::ChunkFn on_chunk = [&](std::string_view chunk) {
    if (answer.first_byte_ms == 0) {
      const int64_t ms = ms_since(start);
      answer.first_byte_ms = ms > 0 ? static_cast<uint64_t>(ms) : 0;
    }
    framer.feed(chunk, on_data);
    // Checked before the stop flag, so a chunk that completes the answer does not set saw_stop.
    // Returning false ends the read.
    if (answer.finished || answer.error || framer.overflowed()) return false;
    if (stop.load(std::memory_order_relaxed)) {
      saw_stop = true;
      return false;
    }
    return true;
  };

  const http::Limits http_limits{.first_byte_ms = limits.first_byte_ms, .idle_ms = limits.idle_ms};
  auto response = client.stream(req, on_chunk, http_limits, &stop);
  if (!response) {
    if (response.error().stopped) return std::unexpected(stopped(answer));
    // A request that cannot be built (a key with a line break) fails the same way every time:
    // report it at once instead of making the user wait through the back-off.
    const bool retryable = !response.error().build;
    return std::unexpected(Failure{describe_request_error(response.error()), retryable, std::nullopt});
  }
  if (!response->ok()) {
    const std::string body = decode_utf8_lossy(response->body);
    // A balance or missing-model error is not retried even under a status such as 429: the same
    // request would meet the same refusal.
    const bool retryable = is_retryable_status(response->status) && !is_balance_error(body) && !is_model_missing_error(body);
    return std::unexpected(
        Failure{classify_model_error(static_cast<uint16_t>(response->status), body), retryable, std::nullopt});
  }
  // A stop is handled before any other break, so that it is not reported or retried as a lost
  // connection.
  if (saw_stop || (response->body_error && response->body_error->stopped)) return std::unexpected(stopped(answer));
  // The same event would come again on a retry.
  if (framer.overflowed()) return std::unexpected(Failure{kEventTooLargeText, false, std::nullopt});

  // Only noted here, not returned: the framer may still hold events that complete the answer.
  std::optional<std::string> break_reason;
  if (const auto& err = response->body_error) {
    if (err->timeout && err->limit == http::Limit::first_byte)
      break_reason = fmt::format("模型接口 {} 秒还没有返回第一个字节", seconds_text(err->limit_ms));
    else if (err->timeout && err->limit == http::Limit::idle)
      break_reason = fmt::format("模型接口 {} 秒没有任何响应", seconds_text(err->limit_ms));
    else
      break_reason = err->message;
  }
  framer.finish(on_data);
  // Closing events are added only for a body that ended without an error; on a broken one they
  // could make a cut answer look complete.
  if (!break_reason && conv)
    for (const Json& e : finish_openai_stream(*conv)) parse_anthropic_sse_event(e, answer, start, sink);

  // An error event is final: it is not retried, and blocks already closed are dropped.
  if (answer.error) return std::unexpected(Failure{*answer.error, false, std::nullopt});
  ModelAnswer out;
  for (auto& [_, block] : answer.blocks)
    if (block.stopped) out.content.push_back(std::move(block.content));
  out.stop_reason = answer.stop_reason;
  out.input_tokens = answer.input_tokens;
  out.cache_read_input_tokens = answer.cache_read_input_tokens;
  out.output_tokens = answer.output_tokens;
  out.ttft_ms = answer.first_token_ms ? answer.first_token_ms : answer.first_byte_ms;
  // A finished answer counts even if the connection broke after its last event.
  if (answer.finished) return out;

  Failure f{fmt::format("流式响应中断：{}", break_reason.value_or("没收到 message_stop")), true, std::nullopt};
  if (!out.content.empty()) f.partial = std::move(out);
  return std::unexpected(std::move(f));
}

// Waits ms, looking at the stop flag at least every 50 ms; false when it was set.
bool backoff(int64_t ms, const std::atomic<bool>& stop) {
  // Sleeps in short slices towards a fixed deadline: with 50 ms slices, 120 ms is slept as 50, 50
  // and 20. A wait of 0 returns true at once unless stop is set.
  const auto until = MonoClock::now() + std::chrono::milliseconds(ms);
  while (!stop.load(std::memory_order_relaxed)) {
    const auto now = MonoClock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<MonoClock::duration>(until - now, std::chrono::milliseconds(http::kStopPollMs)));
  }
  return false;
}

}  // namespace

// 501 is left out: a server that does not implement the request will hardly do so on the next
// attempt.
bool is_retryable_status(int status) {
  return status == 408 || status == 425 || status == 429 || status == 500 || (status >= 502 && status <= 599);
}

std::expected<ModelAnswer, std::string> stream_model_request(http::Client& client, const ProviderClient& provider,
                                                             const Json& body, EventSink& sink,
                                                             const std::atomic<bool>& stop, MonoInstant start,
                                                             const StreamLimits& limits) {
  // Serialised once: the Anthropic-form text for the size check, the wire body for every attempt.
  const std::string anthropic_text = to_anthropic_request(body).dump(-1, ' ', false, Json::error_handler_t::replace);
  notice_large_context(anthropic_text.size(), sink);
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw from
  // dump.
  const std::string body_text =
      provider.chat_completions ? to_openai_request(body).dump(-1, ' ', false, Json::error_handler_t::replace)
                                : anthropic_text;

  // Counts retries, not attempts: a limit of 4 allows 5 requests.
  int n = 0;
  while (true) {
    // start is not renewed, so the timings of a retried answer include the failed attempts and the
    // waits.
    Outcome outcome = attempt(client, provider, body_text, sink, stop, start, limits);
    if (outcome) {
      if (n > 0) emit(sink, NoticeEvent{.text = "模型接口已恢复，继续。"});
      return std::move(*outcome);
    }
    Failure& f = outcome.error();
    // Comes before the retry test, so a stop during a failing attempt starts no other. Closed
    // blocks of a broken stream are not returned here.
    if (stop.load(std::memory_order_relaxed)) {
      if (f.partial && f.partial->stopped) return std::move(*f.partial);
      return std::unexpected(std::string(kStoppedText));
    }
    if (f.retryable && n < kMaxRetries) {
      ++n;
      emit(sink, TaskStateEvent{.state = "retrying",
                                .label = "在重试",
                                .detail = fmt::format("第 {}/{} 次", n, kMaxRetries),
                                .retry = TaskStateEvent::Retry{n, kMaxRetries}});
      emit(sink, NoticeEvent{.text = fmt::format("{} —— 正在自动重试（第 {}/{} 次），不用手动重发。",
                                                 cut_chars(f.message, kRetryNoticeChars), n, kMaxRetries)});
      sink.stderr_line(fmt::format("[流] 读取中断，第 {} 次重发（原因：{}）", n, f.message));
      // The next attempt streams its answer from the beginning, so pieces already sent must be
      // discarded first or they would appear twice.
      sink.delta_reset();
      // n is 1 to kMaxRetries here, so n - 1 is a valid index; with the defaults the first retry
      // waits 2000 ms and the fourth 20000 ms.
      if (!backoff(limits.retry_delays_ms[static_cast<size_t>(n - 1)], stop))
        return std::unexpected(std::string(kStoppedText));
      continue;
    }
    // Retries are used up. The closed blocks of the last attempt are returned as a success, and
    // interruption_note is what tells the caller that the answer is incomplete.
    if (f.partial) {
      ModelAnswer partial = std::move(*f.partial);
      partial.interruption_note = fmt::format("连接中断，回答可能不完整（{}）", f.message);
      return partial;
    }
    return std::unexpected(std::move(f.message));
  }
}

}  // namespace velmo::providers
