#pragma once
// Key sequences in SendKeys notation: "+" Shift, "^" Ctrl, "%" Alt for the next key or "(group)",
// "~" Enter, "{NAME}" and "{NAME n}" named keys or a character repeated, "{+}" and the like for the
// special characters themselves; any other character stands for itself.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::platform {

struct KeyStroke {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  uint32_t keysym = 0;  // an X keysym
};

// The strokes of a key text, or "不认识的按键：{}" naming the unknown key, or a text on a broken
// group or brace.
[[nodiscard]] std::expected<std::vector<KeyStroke>, std::string> parse_send_keys(std::string_view keys);

// The keysym that types one character: Latin-1 as itself, others as 0x1000000 + the code point.
uint32_t keysym_for_char(char32_t c);

}  // namespace velmo::platform
