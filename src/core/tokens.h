#pragma once
#include <cstdint>
#include <string_view>

namespace velmo {

// Size estimate in tokens: CJK-range characters count 1, every other character a third,
// rounded up as a whole (W + (O + 2) / 3).
uint64_t estimate_tokens(std::string_view text);

}  // namespace velmo
