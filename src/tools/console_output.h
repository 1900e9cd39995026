#pragma once
// Text of child programs: decoding their output bytes and cutting long output.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmo {

// Valid UTF-8 as it is; otherwise the legacy console code page; failing that, UTF-8 with every
// invalid sequence replaced by U+FFFD. Never fails.
std::string decode_console_output(std::string_view bytes);

// The text unchanged when it has at most `limit` characters; otherwise its first `limit`
// characters followed by "\n…（输出过长已截断，原有 {} 字符）" with the full count.
std::string truncate_output(std::string_view text, size_t limit);

}  // namespace velmo
