/*
 * Stops what the application runs once its window is asked to close, and settles the session logs
 * afterwards. The close request leads to stop_everything, which raises app.closing and then stops
 * each subsystem in turn; run_app calls finish_session_logs separately, after the main loop.
 */
#include "app/shutdown.h"

#include "app/app.h"
#include "app/commands/cli_commands.h"
#include "agent/registry.h"
#include "app/commands/remote_commands.h"
#include "cli/sessions.h"
#include "cli/terminal.h"
#include "history/log_writer.h"
#include "mcp/registry.h"
#include "voice/server.h"

namespace velmo {

// The argument's type selects the terminal's overload, so this is no recursion.
void kill_pty_session(App& app) { velmo::kill_pty_session(cli_host(app)); }

void stop_sessions_on_close(App& app) { stop_all_cli_sessions(cli_host(app)); }

void stop_agent_sessions(App& app) {
  std::map<std::string, AgentHandle> taken;
  {
    // Swapping the map out under the lock lets the handles be interrupted and destroyed after its
    // release.
    auto lock = app.state.agents.lock();
    if (lock) taken.swap(**lock);
  }
  for (auto& [key, handle] : taken) {
    if (handle.interrupt) handle.interrupt->store(true);
  }
  taken.clear();  // drops each handle's share of its message channel

  // Cleared even when poisoned.
  auto pending = app.state.pending_approvals.lock_anyway();
  auto inputs = app.state.approval_inputs.lock_anyway();
  auto remembered = app.state.remembered_approvals.lock_anyway();
  pending->clear();  // each waiting approval's channel closes without an answer
  inputs->clear();
  remembered->clear();
  kill_spawned_children();
  // Released in reverse order as the locks leave scope.
}

void kill_spawned_children() { shutdown_mcp_servers(); }

void stop_everything(App& app) {
  // Raised before the stops, because the background skill sync started in setup_app holds this
  // flag's address.
  app.closing.store(true);
  kill_pty_session(app);
  stop_sessions_on_close(app);
  stop_agent_sessions(app);
  // stop_agent_sessions has already made this call, so shutdown_mcp_servers must accept running
  // twice.
  kill_spawned_children();
  stop_voice_server();
  stop_relay(app);
}

void finish_session_logs(std::chrono::milliseconds wait) {
  (void)session_threads().join_all_for(wait);
  keep_open_session_logs();
}

void handle_exit_event(App& app, std::string_view, desktop::WindowEvent event) {
  if (event != desktop::WindowEvent::close_requested) return;
  stop_everything(app);
}

}  // namespace velmo
