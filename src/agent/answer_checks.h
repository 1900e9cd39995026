#pragma once
// What a turn does with a model answer or a model error: record the answer, notice answers that show
// nothing, and recover from a context overflow or a provider's max_tokens limit by repeating the round.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn.h"
#include "protocol/event_sink.h"
#include "protocol/message.h"
#include "providers/stream_request.h"

namespace velmo {

enum class Verdict { repeat, tool_round, success, end };

inline constexpr uint8_t kMaxThinkingRaises = 2;
inline constexpr uint32_t kDefaultMaxTokensLimit = 4096;
inline constexpr uint64_t kOverflowTargetWithoutWindow = 64000;
inline constexpr const char* kTruncatedToolCallsText = "回答被截断了，里面的工具调用没有执行。说「继续」我接着做。";

// Records the answer in `history` (without its tool calls when they will not run) and gives the verdict.
Verdict handle_model_answer(TurnState& turn, std::vector<Message>& history, EventSink& sink,
                            const providers::ModelAnswer& answer);

// Judges a model error: dropped while stopping, overflow trimming, max_tokens lowering, or the end.
Verdict handle_model_error(TurnState& turn, std::vector<Message>& history, EventSink& sink,
                           const std::atomic<bool>& stop, uint64_t context_window, const std::string& error);

// The limit named in a lower-cased max_tokens error ("<=", "maximum is ", "maximum: ", "max is "),
// 4096 when none can be read.
uint32_t parse_max_tokens_limit(std::string_view lower_error);

// The overflow trim of a history of n >= 4 messages: the first index kept, or none.
std::optional<size_t> overflow_trim_cut(const std::vector<Message>& history, uint64_t target);

}  // namespace velmo
