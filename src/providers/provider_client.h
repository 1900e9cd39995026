#pragma once
// The model client settings of one session, made once from the configuration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::providers {

inline constexpr uint64_t kDefaultContextWindow = 128000;

struct ProviderClient {
  std::string endpoint_url;  // chat_completions_url or messages_url of the base URL
  std::string api_key;       // as stored, not trimmed
  std::string model;
  std::string workspace;
  uint64_t context_window = kDefaultContextWindow;
  bool chat_completions = false;  // true exactly when endpoint_url came from chat_completions_url
  std::string permission_mode;
};

// True when the API format, trimmed and compared without regard to ASCII case, is "openai".
bool is_openai_format(std::string_view api_format);

ProviderClient make_provider_client(std::string_view base_url, std::string_view api_format, std::string api_key,
                                    std::string model, std::string workspace,
                                    std::optional<uint64_t> context_window, std::string permission_mode);

}  // namespace velmo::providers
