#pragma once
// The session's MCP servers as the turn and the stop command see them.
#include <string>
#include <vector>

#include "agent/turn.h"
#include "protocol/event_sink.h"
#include "protocol/message.h"

namespace velmo {

// The MCP tool definitions a main-agent turn offers, after asking the user where needed. Until the
// MCP client offers tools to sessions, there are none.
std::vector<Json> prepare_mcp_tools(EventSink& sink, const std::string& key, ToolMode mode);

// Takes the session's server group out of the process-wide table and ends every server of it.
// Meant to run in the background; a poisoned table is left alone.
void stop_session_mcp(const std::string& key);

}  // namespace velmo
