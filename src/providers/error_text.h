#pragma once
// The Chinese texts a failed model request shows, and the word tests that keep balance and
// missing-model failures from being retried.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/client.h"

namespace velmo::providers {

// The text for a request that got no HTTP answer: connection first, then time-out (naming the
// limit that ran out; 90 s when the error does not say), then "请求失败：{}".
std::string describe_request_error(const http::Error& error);
// The text for an answer outside 2xx: balance and missing-model words before the status.
std::string classify_model_error(uint16_t status, std::string_view body);
bool is_balance_error(std::string_view body);
bool is_model_missing_error(std::string_view body);
// The first 200 characters, line breaks made spaces; "（无响应体）" when empty.
std::string error_body_text(std::string_view body);

inline constexpr size_t kErrorBodyQuoteChars = 200;
// The example base URL shown with HTTP 404.
inline constexpr const char* kExampleBaseUrl = "https://api.example.com";

}  // namespace velmo::providers
