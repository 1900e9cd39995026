#pragma once
// The request body that goes on the wire. The engine keeps its conversation in the Anthropic
// Messages shape with bookkeeping of its own on some blocks (a tool result's "skipped", for one);
// endpoints that validate their input refuse a key they do not define, so every request is
// rebuilt from the documented keys of its form before it is sent.
#include <optional>

#include "protocol/message.h"

namespace velmo::providers {

// The messages with each tool call id once, or nothing when none repeats (a model can give an id
// again): a call whose id came before goes out as "{id}_{n}", the first n no other call has, and
// the answer to it in the next message with it. Only the request changes; the conversation keeps
// the ids it was given. Both forms send these.
std::optional<Json> unique_call_ids(const Json& messages);

// The Anthropic Messages request: the documented body keys, each message reduced to "role" and
// "content", each block to the keys of its type (text, image, tool_use, tool_result, thinking,
// redacted_thinking). Blocks of another type and values that are not objects pass unchanged.
// Pure; never fails.
Json to_anthropic_request(const Json& source);

// The body for the endpoint's form: `to_openai_request` for chat completions, else
// `to_anthropic_request`.
Json wire_request(const Json& source, bool chat_completions);

}  // namespace velmo::providers
