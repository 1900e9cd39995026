#pragma once
// One model call: send the request, stream the answer to the session while it arrives, retry
// transient failures, and hand back the assembled answer or one Chinese error text.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/clock.h"
#include "http/client.h"
#include "protocol/event_sink.h"
#include "protocol/message.h"
#include "providers/provider_client.h"

namespace velmo::providers {

struct ModelAnswer {
  Json content = Json::array();  // closed blocks in ascending index (text, thinking, tool_use)
  std::string stop_reason;       // empty when none arrived
  std::optional<std::string> interruption_note;  // only on an answer known to be incomplete
  uint64_t input_tokens = 0;
  uint64_t cache_read_input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t ttft_ms = 0;  // to the first text/thinking piece, else to the first body byte
  // Cut short by the stop flag. `content` then holds what the user saw: the closed text and thinking
  // blocks, then the block that was streaming, when it is text or thinking, with what it had. Tool
  // calls are left out: they will not run.
  bool stopped = false;
};

inline constexpr size_t kLargeContextBytes = 150000;
inline constexpr int64_t kFirstByteWaitMs = 180'000;
inline constexpr int64_t kChunkGapWaitMs = 90'000;
inline constexpr int kMaxRetries = 4;
inline constexpr std::array<int64_t, kMaxRetries> kRetryDelaysMs = {2000, 5000, 15000, 20000};
inline constexpr size_t kRetryNoticeChars = 60;
inline constexpr const char* kStoppedText = "已停止";
// One streamed event longer than kMaxSseEventBytes (providers/sse.h).
inline constexpr const char* kEventTooLargeText = "流式响应出错：模型接口发来的单个事件超过 32 MiB，已停止读取";

// Time limits of one call; tests pass shorter ones.
struct StreamLimits {
  int64_t first_byte_ms = kFirstByteWaitMs;  // response head -> first body byte
  int64_t idle_ms = kChunkGapWaitMs;         // between body chunks
  std::array<int64_t, kMaxRetries> retry_delays_ms = kRetryDelaysMs;
};

// Statuses worth another attempt: 408, 425, 429, 500 and 502 to 599.
bool is_retryable_status(int status);

// `body` is the request in the Anthropic Messages form ("stream": true); it is converted for
// the chat-completions form. The waits for the response head follow the client's limits; the stop
// flag ends every wait (response head, body, back-off) with "已停止", or, when the answer had begun,
// with that answer marked stopped.
[[nodiscard]] std::expected<ModelAnswer, std::string> stream_model_request(http::Client& client, const ProviderClient& provider,
                                                                           const Json& body, EventSink& sink,
                                                                           const std::atomic<bool>& stop, MonoInstant start,
                                                                           const StreamLimits& limits = {});

}  // namespace velmo::providers
