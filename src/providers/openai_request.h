#pragma once
// Turns a request of the Anthropic Messages form into an OpenAI chat-completions request.
// Text only: pictures become a fixed note, thinking blocks are dropped, no token limit is sent.
#include <string>

#include "protocol/message.h"

namespace velmo::providers {

inline constexpr const char* kPictureNote = "[用户贴了一张图片，当前通道不支持图片输入]";
inline constexpr const char* kToolFailedText = "工具执行失败";
inline constexpr const char* kEmptyToolResultText = "(空结果)";

// Pure; never fails. Keys of every object come out in ascending byte order.
Json to_openai_request(const Json& source);
// Function tools in source order; tools without a text "name" are left out.
Json to_openai_tools(const Json& tools);
// The text of a system value or a tool result's content: a text, the text blocks of a list
// joined by line feeds, or one text block.
std::string content_to_text(const Json& value);
Json named_tool_choice(const std::string& name);

}  // namespace velmo::providers
