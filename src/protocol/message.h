#pragma once
// A conversation message, kept exactly in the Anthropic Messages shape: {"role", "content"} where
// content is a text or a list of blocks (text, image, tool_use, tool_result, thinking). Messages are
// passed through as JSON values end to end; the OpenAI form exists only on the wire.
#include "core/json.h"

namespace velmo {

using Message = Json;

}  // namespace velmo
