/*
 * Turns a key text into a flat list of strokes, each carrying its own modifier flags, so the
 * notation is gone from the result. One left-to-right pass keeps two pieces of state: modifiers
 * waiting for the next key, and a stack with the modifiers of the open groups. Every stroke takes
 * the union of both. Braced names go through a table, then the function keys, then the
 * single-character conversion that plain text also uses. An error discards the strokes gathered so
 * far.
 */
#include "platform/x11/send_keys.h"

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace velmo::platform {

namespace {

struct NamedKey {
  std::string_view name;
  uint32_t keysym;
};

// Names must be upper case here, because the lookup compares them with the upper-cased brace text.
constexpr std::array kNamed{
    NamedKey{"ENTER", XK_Return},      NamedKey{"ESC", XK_Escape},       NamedKey{"ESCAPE", XK_Escape},
    NamedKey{"TAB", XK_Tab},           NamedKey{"BACKSPACE", XK_BackSpace}, NamedKey{"BS", XK_BackSpace},
    NamedKey{"BKSP", XK_BackSpace},    NamedKey{"DELETE", XK_Delete},    NamedKey{"DEL", XK_Delete},
    NamedKey{"INSERT", XK_Insert},     NamedKey{"INS", XK_Insert},       NamedKey{"HOME", XK_Home},
    NamedKey{"END", XK_End},           NamedKey{"PGUP", XK_Page_Up},     NamedKey{"PGDN", XK_Page_Down},
    NamedKey{"UP", XK_Up},             NamedKey{"DOWN", XK_Down},        NamedKey{"LEFT", XK_Left},
    NamedKey{"RIGHT", XK_Right},       NamedKey{"BREAK", XK_Break},      NamedKey{"CAPSLOCK", XK_Caps_Lock},
    NamedKey{"NUMLOCK", XK_Num_Lock},  NamedKey{"SCROLLLOCK", XK_Scroll_Lock}, NamedKey{"PRTSC", XK_Print},
    NamedKey{"HELP", XK_Help},         NamedKey{"ADD", XK_KP_Add},       NamedKey{"SUBTRACT", XK_KP_Subtract},
    NamedKey{"MULTIPLY", XK_KP_Multiply}, NamedKey{"DIVIDE", XK_KP_Divide}, NamedKey{"SPACE", XK_space},
};

// The next character of UTF-8 text; an invalid byte stands for itself.
char32_t next_char(std::string_view s, size_t& i) {
  // Needs i < s.size(). The lead byte gives the length: C3 A9 has length 2, and (3 << 6) | 0x29
  // yields 0xE9.
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text shrinks to one byte, which keeps the reads below
  // inside s.
  if (i + static_cast<size_t>(len) > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
  i += static_cast<size_t>(len);
  return c;
}

struct Mods {
  bool shift = false, ctrl = false, alt = false;
};

KeyStroke stroke(const Mods& m, uint32_t keysym) { return KeyStroke{m.shift, m.ctrl, m.alt, keysym}; }

}  // namespace

uint32_t keysym_for_char(char32_t c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<uint32_t>(c);
  // For example U+20AC becomes 0x10020AC.
  return 0x1000000u + static_cast<uint32_t>(c);
}

std::expected<std::vector<KeyStroke>, std::string> parse_send_keys(std::string_view keys) {
  std::vector<KeyStroke> out;
  Mods pending;                 // modifiers waiting for their key or group
  std::vector<Mods> groups;     // the modifiers of each open group
  // In "^(a+b)" the group holds Ctrl, so a gets Ctrl and b gets Ctrl and Shift.
  const auto held = [&] {
    Mods m = pending;
    for (const Mods& g : groups) {
      m.shift = m.shift || g.shift;
      m.ctrl = m.ctrl || g.ctrl;
      m.alt = m.alt || g.alt;
    }
    return m;
  };
  size_t i = 0;
  while (i < keys.size()) {
    const char c = keys[i];
    if (c == '+' || c == '^' || c == '%') {
      (c == '+' ? pending.shift : c == '^' ? pending.ctrl : pending.alt) = true;
      ++i;
      continue;
    }
    if (c == '(') {
      // Pushed even without modifiers, so that each ")" has an entry to pop.
      groups.push_back(pending);
      pending = {};
      ++i;
      continue;
    }
    if (c == ')') {
      if (groups.empty()) return std::unexpected(std::string("按键里的括号没有配对：)"));
      groups.pop_back();
      // A modifier directly before ")" is dropped and does not reach the key after the group.
      pending = {};
      ++i;
      continue;
    }
    if (c == '~') {
      out.push_back(stroke(held(), XK_Return));
      pending = {};
      ++i;
      continue;
    }
    if (c == '{') {
      // "{}}" and "{{}" name the braces themselves.
      size_t close = keys.find('}', i + 2);
      if (i + 2 < keys.size() && keys[i + 1] == '}' && keys[i + 2] == '}') close = i + 2;
      if (close == std::string_view::npos) return std::unexpected(std::string("按键里的大括号没有闭合：{"));
      std::string_view body = keys.substr(i + 1, close - i - 1);
      int count = 1;
      // A space at position 0 is the key itself, so "{ }" is one space and "{  2}" two. If the
      // tail is not a whole non-negative number, the body stays uncut and normally ends as an
      // unknown key.
      if (const size_t space = body.rfind(' '); space != std::string_view::npos && space > 0) {
        const std::string_view num = body.substr(space + 1);
        int n = 0;
        const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
        if (ec == std::errc() && end == num.data() + num.size() && n >= 0) {
          count = n;
          body = body.substr(0, space);
        }
      }
      uint32_t keysym = 0;
      std::string upper(body);
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
      for (const auto& named : kNamed)
        if (named.name == upper) keysym = named.keysym;
      if (keysym == 0 && upper.size() >= 2 && upper[0] == 'F') {
        int n = 0;
        const auto [end, ec] = std::from_chars(upper.data() + 1, upper.data() + upper.size(), n);
        // F5 gives XK_F1 + 4; F25 is out of range and fails as unknown.
        if (ec == std::errc() && end == upper.data() + upper.size() && n >= 1 && n <= 24) keysym = XK_F1 + static_cast<uint32_t>(n - 1);
      }
      if (keysym == 0 && !body.empty()) {
        size_t k = 0;
        const char32_t ch = next_char(body, k);
        // Accepted only if one character uses up the whole body. It is read from body, not upper,
        // so "{a}" stays lower case.
        if (k == body.size()) keysym = keysym_for_char(ch);
      }
      if (keysym == 0) return std::unexpected(fmt::format("不认识的按键：{{{}}}", body));
      // The pending modifiers last through all repeats: "+{TAB 2}" gives Shift+Tab twice. A count
      // of 0 adds no stroke but still uses them up.
      for (int n = 0; n < count; ++n) out.push_back(stroke(held(), keysym));
      pending = {};
      i = close + 1;
      continue;
    }
    // An upper-case letter keeps its own keysym without setting shift, and a "}" outside braces is
    // typed as itself.
    out.push_back(stroke(held(), keysym_for_char(next_char(keys, i))));
    pending = {};
  }
  if (!groups.empty()) return std::unexpected(std::string("按键里的括号没有配对：("));
  return out;
}

}  // namespace velmo::platform
