#pragma once
// What the tools know about the user's latest message: its text, the count of user messages, and
// whether the user asked for picture editing (also recorded as "allow_image_edit" in "config.json").
#include <filesystem>
#include <string>

#include "tools/tool_context.h"

namespace velmo {

// Called by the turn with the text of every user message it takes in.
void note_user_message(SessionToolState& state, const std::string& text);
// The same with the configuration file given (tests).
void note_user_message_in(SessionToolState& state, const std::string& text, const std::filesystem::path& config_file);

}  // namespace velmo
