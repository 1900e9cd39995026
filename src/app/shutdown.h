#pragma once
// Stopping everything the application runs, in a fixed order: the terminal, the coding-CLI
// sessions, the agent sessions with their approvals, the MCP servers, the voice server.
#include <string_view>

#include "platform/desktop/shell.h"

namespace velmo {

struct App;

void stop_everything(App& app);

// The window-event hook: a close request runs the same sequence; the close always proceeds.
void handle_exit_event(App& app, std::string_view label, desktop::WindowEvent event);

void kill_pty_session(App& app);
void stop_sessions_on_close(App& app);
void stop_agent_sessions(App& app);
void kill_spawned_children();

}  // namespace velmo
