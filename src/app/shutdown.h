#pragma once
// Stopping everything the application runs, in a fixed order: the terminal, the coding-CLI
// sessions, the agent sessions with their approvals, the MCP servers, the voice server.
#include <chrono>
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

// How long the application, on its way out, waits for stopped agent sessions to end.
inline constexpr std::chrono::milliseconds kSessionEndWait{3000};
// After the window has closed: lets the stopped agent sessions end (each writes or keeps what its
// log still lacks), then keeps the held log records of those still running.
void finish_session_logs(std::chrono::milliseconds wait = kSessionEndWait);

}  // namespace velmo
