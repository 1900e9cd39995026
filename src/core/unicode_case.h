#pragma once
// Unicode case mapping and character classes beyond ASCII.
#include <string>
#include <string_view>

namespace velmo {

// Lower-cases with the Unicode lower-case mapping (U+0130 becomes "i" + U+0307, as the full mapping
// says). Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower_unicode(std::string_view s);

// Unicode letters and digits (the alphabetic and numeric classes).
bool is_unicode_alphanumeric(char32_t c);

}  // namespace velmo
