#pragma once
// Conversation messages as the engine reads them: the plain text of a message, the size estimate
// every context decision rests on, and the places where a conversation may be cut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/message.h"

namespace velmo {

// The plain text of one message: text, thinking, tool names with their compact input, tool result
// texts, joined with nothing between them. Not an object, or no "content": the empty text.
std::string extract_message_text(const Json& message);
// estimate_tokens of the message's text, plus 8.
uint64_t message_estimate(const Json& message);
// The sum of the message estimates from index `from` to the end.
uint64_t conversation_estimate(const std::vector<Message>& messages, size_t from = 0);
// A user message that begins with text (a string content, or an array whose first block is text).
bool is_user_text_message(const Json& message);
// Whether an assistant message gives the next request anything: a tool call, or a text block with
// more than white space. Endpoints refuse a conversation with an empty assistant message in it, so
// one that says nothing is never kept.
bool assistant_says_something(const Json& message);
// A thinking block without its signature: one cut off mid-way. Endpoints refuse it back, so it is
// shown and logged but never sent.
bool is_unsigned_thinking(const Json& block);
// The compact JSON text the engine writes for values inside messages.
std::string compact_json_text(const Json& value);

}  // namespace velmo
