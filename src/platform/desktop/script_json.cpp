/*
 * Turns text into script source for the page. event_script quotes both the name and the payload
 * with json_string_literal, which ends by passing its result through script_safe_json.
 */
#include "platform/desktop/script_json.h"

#include <fmt/format.h>

namespace velmo::desktop {

std::string script_safe_json(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (size_t i = 0; i < json_text.size(); ++i) {
    // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. A sequence cut off at the end is
    // copied unchanged.
    if (static_cast<unsigned char>(json_text[i]) == 0xE2 && i + 2 < json_text.size() &&
        static_cast<unsigned char>(json_text[i + 1]) == 0x80) {
      const auto c = static_cast<unsigned char>(json_text[i + 2]);
      if (c == 0xA8 || c == 0xA9) {
        out += c == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
    }
    out += json_text[i];
  }
  return out;
}

std::string json_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  // Comes last, since escaping afterwards would double the backslashes it adds.
  return script_safe_json(out);
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The payload travels as a string literal and is parsed by the page, so even a malformed payload
  // can never become script.
  return fmt::format("window.__velmoEvent&&window.__velmoEvent({},JSON.parse({}));", json_string_literal(event),
                     json_string_literal(payload_json));
}

}  // namespace velmo::desktop
