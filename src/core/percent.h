#pragma once
#include <string>
#include <string_view>

namespace velmo {

// "%XX" (either case) becomes that byte; every other byte, a "%" not followed by two hexadecimal
// digits included, passes through unchanged. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view s);

}  // namespace velmo
