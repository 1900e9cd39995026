#pragma once
// Text that is handed to the page as script source.
#include <string>
#include <string_view>

namespace velmo::desktop {

// JSON text made safe to embed in script source: U+2028 and U+2029 (line terminators in older
// script grammars, legal raw in JSON strings) become \u2028 and \u2029. Invalid UTF-8 never
// reaches here: callers serialise with replacement of bad bytes.
std::string script_safe_json(std::string_view json_text);

// A JSON string literal for `text` (quotes, backslashes, control characters escaped), script-safe.
std::string json_string_literal(std::string_view text);

// The script that hands one event to the page: window.__velmoEvent(name, payload) when the page
// has installed that function; the payload is given as a string literal and parsed by the page.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace velmo::desktop
