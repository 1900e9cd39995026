#pragma once
// Applies the events of an Anthropic Messages stream to the answer being built. The OpenAI
// chat-completions form reaches this parser as converted events of the same shape.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/clock.h"
#include "protocol/event_sink.h"
#include "protocol/message.h"

namespace velmo::providers {

// One content block as it grows: {"type":"text","text"}, {"type":"thinking","thinking","signature"}
// or {"type":"tool_use","id","name","input"}; fields the endpoint sent stay in it.
struct StreamBlock {
  std::string partial_json;  // tool arguments received so far
  Json content;
  bool stopped = false;      // only stopped blocks become part of the answer
};

// The answer of one attempt of a streaming request.
struct StreamAnswer {
  std::string stop_reason;
  std::optional<std::string> error;
  std::map<uint64_t, StreamBlock> blocks;  // ascending block index
  uint64_t input_tokens = 0;
  uint64_t cache_read_input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t first_token_ms = 0;  // start instant -> first text or thinking piece; 0: not yet
  uint64_t first_byte_ms = 0;   // start instant -> first body byte (set by the request); 0: not yet
  bool finished = false;        // message_stop or an error event arrived
};

inline constexpr size_t kToolArgsQuoteChars = 200;

// Never fails: whatever it cannot use it ignores; bad tool arguments become stderr warnings.
void parse_anthropic_sse_event(const Json& event, StreamAnswer& answer, MonoInstant start, EventSink& sink);

}  // namespace velmo::providers
