#pragma once
// Status codes as people read them in error texts: "502 Bad Gateway".
#include <string>
#include <string_view>

namespace velmo::http {

// The standard reason phrase of `code`, empty when it has none.
std::string_view reason_phrase(int code);

// "{code} {phrase}", or "{code} <unknown status code>" for a code without a standard phrase.
std::string status_line(int code);

}  // namespace velmo::http
