/*
 * Builds full request URLs from a base URL and puts the authentication headers on a request. Both
 * URL builders clean the text with trimmed_base and then add just the path parts it lacks, so a
 * complete endpoint URL passes through unchanged.
 */
#include "providers/endpoints.h"

#include <fmt/format.h>

#include "core/text.h"

namespace velmo::providers {

namespace {

// Text of nothing but spaces or slashes ends up empty, and messages_url then returns the bare path
// "/v1/messages".
std::string_view trimmed_base(std::string_view base_url) {
  std::string_view s = trim_ws(base_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string messages_url(std::string_view base_url) {
  const std::string_view s = trimmed_base(base_url);
  if (s.ends_with("/v1/messages")) return std::string(s);
  if (s.ends_with("/v1")) return fmt::format("{}/messages", s);
  return fmt::format("{}/v1/messages", s);
}

std::string chat_completions_url(std::string_view base_url) {
  const std::string_view s = trimmed_base(base_url);
  if (s.ends_with("/chat/completions")) return std::string(s);
  if (s.ends_with("/v1")) return fmt::format("{}/chat/completions", s);
  return fmt::format("{}/v1/chat/completions", s);
}

void set_api_key_header(http::Request& request, std::string_view api_key) {
  request.header("x-api-key", api_key);
}

void apply_model_headers(http::Request& request, std::string_view api_key, bool chat_completions) {
  if (!chat_completions) set_api_key_header(request, api_key);
  request.header("authorization", fmt::format("Bearer {}", api_key));
  if (!chat_completions) request.header("anthropic-version", kAnthropicVersion);
}

}  // namespace velmo::providers
