#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Standard alphabet; padding required. Returns nothing on any invalid input.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmo
