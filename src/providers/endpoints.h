#pragma once
// Endpoint URLs of the two request forms and the headers every model request authenticates with.
#include <string>
#include <string_view>

#include "http/client.h"

namespace velmo::providers {

// The Anthropic Messages URL of a base URL: trimmed, trailing "/" removed, then "/v1/messages"
// completed ("…/v1" gets "/messages", "…/v1/messages" stays). Never fails.
std::string messages_url(std::string_view base_url);
// The chat-completions URL of a base URL: "…/chat/completions" stays, "…/v1" gets
// "/chat/completions", anything else gets "/v1/chat/completions". Never fails.
std::string chat_completions_url(std::string_view base_url);

inline constexpr const char* kAnthropicVersion = "2023-06-01";

// Adds "x-api-key" with the key (an invalid value fails the request when it is sent).
void set_api_key_header(http::Request& request, std::string_view api_key);
// The model request header set: Anthropic form "x-api-key", "authorization: Bearer …",
// "anthropic-version"; chat-completions form only "authorization". The key is used as stored.
void apply_model_headers(http::Request& request, std::string_view api_key, bool chat_completions);

}  // namespace velmo::providers
