/*
 * Reads the API format once and derives both the request-form flag and the endpoint URL from that
 * one answer, so the two cannot disagree within a session's settings.
 */
#include "providers/provider_client.h"

#include "core/text.h"
#include "providers/endpoints.h"

namespace velmo::providers {

// " OpenAI " matches; "openai-compatible" does not.
bool is_openai_format(std::string_view api_format) { return to_lower_ascii(trim_ws(api_format)) == "openai"; }

ProviderClient make_provider_client(std::string_view base_url, std::string_view api_format, std::string api_key,
                                    std::string model, std::string workspace,
                                    std::optional<uint64_t> context_window, std::string permission_mode) {
  ProviderClient p;
  p.chat_completions = is_openai_format(api_format);
  // Relies on the flag set just above. An empty or unknown format gets the Messages endpoint.
  p.endpoint_url = p.chat_completions ? chat_completions_url(base_url) : messages_url(base_url);
  p.api_key = std::move(api_key);
  p.model = std::move(model);
  p.workspace = std::move(workspace);
  p.context_window = context_window.value_or(kDefaultContextWindow);
  p.permission_mode = std::move(permission_mode);
  return p;
}

}  // namespace velmo::providers
