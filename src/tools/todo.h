#pragma once
#include "protocol/message.h"
#include "tools/tool_context.h"
#include "protocol/tool_outcome.h"

namespace velmo {

// The plan, the parked list and the declared scope of the session (actions set, done, park, list,
// reset, scope).
ToolOutcome tool_todo(const ToolContext& ctx, const Json& input);

}  // namespace velmo
