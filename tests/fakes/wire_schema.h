#pragma once
// What a validating model endpoint says about a request body: the first key or value that the
// request schema of its form does not allow, in the words and error body of that API.
//
// Anthropic Messages ("/v1/messages"): allowed keys per level and per block type, required keys,
// value types, non-empty message content, and every tool_use answered by a tool_result in the next
// message (and no tool_result without its tool_use). Paths read like the API's own:
// "messages.0.content.1.tool_result.skipped: Extra inputs are not permitted".
//
// OpenAI chat completions ("/chat/completions"): the documented body, message, content-part,
// tool-call and tool keys per role, required keys and types, and tool messages answering the
// tool_calls of the assistant message before them. The path is given as the error's "param":
// "messages.[2].skipped".
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmo::fakes {

struct WireFault {
  std::string message;  // the API's text
  std::string param;    // the path of the offending key ("" for the body itself)
  std::string code;     // OpenAI's error code, empty for null
};

std::optional<WireFault> anthropic_request_fault(const nlohmann::json& body);
std::optional<WireFault> openai_request_fault(const nlohmann::json& body);

// The error bodies the two APIs answer a refused request with (status 400).
std::string anthropic_fault_body(const WireFault& fault);
std::string openai_fault_body(const WireFault& fault);

}  // namespace velmo::fakes
