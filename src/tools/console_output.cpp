#include "tools/console_output.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/text_decode.h"

namespace velmo {

std::string decode_console_output(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  if (auto text = decode_code_page(bytes, kLegacyCodePage)) return *text;
  return decode_utf8_lossy(bytes);
}

std::string truncate_output(std::string_view text, size_t limit) {
  const size_t count = char_count(text);
  if (count <= limit) return std::string(text);
  return fmt::format("{}\n…（输出过长已截断，原有 {} 字符）", cut_chars(text, limit), count);
}

}  // namespace velmo
