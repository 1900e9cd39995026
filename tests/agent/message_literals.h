#pragma once
// JSON, messages and tool_result texts written inline in the agent tests.
#include <string>

#include "core/json.h"

namespace velmo::test {

inline Json J(const char* s) { return Json::parse(s); }

inline Json user_text(const std::string& text) {
  return Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
}
inline Json assistant_text(const std::string& text) {
  return Json{{"role", "assistant"}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
}

// The text of the first block of a tool_result's content.
inline std::string result_text(const Json& block) { return block["content"][0]["text"].get<std::string>(); }

}  // namespace velmo::test
