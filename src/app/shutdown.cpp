#include "app/shutdown.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "app/app.h"
#include "mcp/registry.h"
#include "voice/server.h"

namespace velmo {

namespace {

// Kills a child that leads its own process group (the group first: it stands in for the job that
// holds everything the child started) and reaps it.
void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void kill_pty_session(App& app) {
  auto lock = app.state.pty.lock();
  if (!lock) return;
  std::optional<PtySession> pty;
  pty.swap(**lock);
  if (pty) kill_and_reap(pty->pid);
}

void stop_sessions_on_close(App& app) {
  std::map<std::string, CliSession> taken;
  {
    auto lock = app.state.sessions.lock();
    if (!lock) return;
    taken.swap(**lock);
  }
  for (auto& [key, s] : taken) {
    std::fprintf(stdout, "[session] 停止 %s（窗口关闭）\n", s.key.c_str());
    std::fflush(stdout);
    if (s.pid > 0) ::kill(-s.pid, SIGKILL);  // the job: the child and all it started
    if (s.pid > 0) ::kill(s.pid, SIGKILL);
    if (s.stdin_fd >= 0) {
      ::close(s.stdin_fd);
      s.stdin_fd = -1;
    }
    if (s.pid > 0) {
      while (::waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

void stop_agent_sessions(App& app) {
  std::map<std::string, AgentHandle> taken;
  {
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
  app.closing.store(true);
  kill_pty_session(app);
  stop_sessions_on_close(app);
  stop_agent_sessions(app);
  kill_spawned_children();
  stop_voice_server();
}

void handle_exit_event(App& app, std::string_view, desktop::WindowEvent event) {
  if (event != desktop::WindowEvent::close_requested) return;
  stop_everything(app);
}

}  // namespace velmo
