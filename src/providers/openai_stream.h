#pragma once
// Turns OpenAI chat-completion chunks, one at a time, into Anthropic Messages stream events, so
// everything after the stream parser is the same for both endpoint forms.
//
// Tool blocks stay open until `finish_openai_stream`, which closes them in block-index order:
// fragments of several calls may interleave, and a call's arguments must not be cut off by a
// block stop while more of them can still arrive. Text blocks close as soon as another block opens.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/message.h"
#include "providers/stream_parser.h"

namespace velmo::providers {

struct PendingToolCall {
  uint64_t index = 0;
  std::optional<uint64_t> block_index;
  std::string id;
  std::string name;
  std::string arguments;  // fragments not yet handed on
};

enum class OpenBlock : uint8_t { none, text, tool };

struct OpenAiStreamState {
  std::optional<std::string> finish_reason;
  uint64_t current_index = 0;
  OpenBlock open_block = OpenBlock::none;
  std::unordered_map<uint64_t, PendingToolCall> tool_calls;
  uint64_t next_index = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  bool started = false;
  bool saw_tool_use = false;
  bool finished = false;
};

inline constexpr const char* kUpstreamErrorText = "上游返回了错误";

std::vector<Json> openai_chunk_to_events(OpenAiStreamState& state, const Json& chunk);
// The closing events once the body has ended without a read error.
std::vector<Json> finish_openai_stream(OpenAiStreamState& state);
// Closes the open text block (tool blocks wait for `finish_openai_stream`).
void close_open_block(OpenAiStreamState& state, std::vector<Json>& events);
void push_text_delta(OpenAiStreamState& state, const std::string& piece, std::vector<Json>& events);

// Hands one decoded stream event to the parser: unchanged without a converter (Anthropic form),
// else converted first.
void drive_openai_stream(OpenAiStreamState* state, const Json& event, StreamAnswer& answer, MonoInstant start,
                         EventSink& sink);

}  // namespace velmo::providers
