#pragma once
// Turning bytes of files and child programs into text.
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// The legacy code page that stands in for the Windows ANSI and OEM code pages: 936, decoded as GB18030.
inline constexpr unsigned kLegacyCodePage = 936;

// Bytes in a legacy code page to UTF-8. Like the system conversion it stands in for, bytes that do
// not form a character become U+FFFD; only an unknown code page or an oversized input fails.
std::optional<std::string> decode_code_page(std::string_view bytes, unsigned code_page);

// File bytes to text: a UTF-8 byte-order mark is dropped and the rest decoded lossily; valid UTF-8 is
// taken as it is; anything else is decoded in the legacy code page; failing that, lossily as UTF-8.
std::string decode_ansi_text(std::string_view bytes);

}  // namespace velmo
