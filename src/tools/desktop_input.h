#pragma once
// Reading the inputs of the desktop tools: members count only when they have the expected kind.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "protocol/message.h"

namespace velmo::desktop_input {

// A whole JSON number (no decimal point or exponent) in the signed 64-bit range.
inline std::optional<int64_t> signed_number(const Json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  const auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(v);
    return std::nullopt;
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

inline int64_t signed_number(const Json& input, const char* key, int64_t fallback) {
  return signed_number(input, key).value_or(fallback);
}

// A whole JSON number from 0 to 2^64-1.
inline uint64_t unsigned_number(const Json& input, const char* key, uint64_t fallback) {
  if (!input.is_object()) return fallback;
  const auto it = input.find(key);
  if (it == input.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return fallback;
}

// A JSON string, else the empty text.
inline std::string text(const Json& input, const char* key) {
  if (!input.is_object()) return {};
  const auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace velmo::desktop_input
