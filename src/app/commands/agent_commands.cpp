/*
 * Connects the window's agent calls to the agent engine through one host object per application.
 * The host refers to the maps in the application's state, so starting, sending, approving and
 * stopping all act on the same sessions. The bodies fetch the host, call the engine and turn its
 * result into JSON or an error text; listing checkpoints needs the session key alone and bypasses
 * the host.
 */
#include "app/commands/agent_commands.h"

#include <memory>

#include "agent/approvals.h"
#include "agent/sessions.h"
#include "app/app.h"
#include "app/per_app.h"

namespace velmo {

namespace {

struct HostSlot {
  explicit HostSlot(App& app) : bus(app.events) {
    // Everything is reached through the application's own members at use time, so an application
    // made later at the same address (tests) is served correctly.
    App* owner = &app;
    // The lambda copies the pointer, so it outlives this constructor, and it reads the task pool
    // at the moment work is posted.
    host.reset(new AgentHost{app.state.agents, app.state.pending_approvals, app.state.remembered_approvals,
                             app.state.approval_inputs, bus, session_threads(),
                             [owner](std::function<void()> work) { owner->tasks.post(std::move(work)); }, {},
                             &app.service});
  }
  // Declared before host, so it is destroyed after the host that was given it.
  HubBus bus;
  std::unique_ptr<AgentHost> host;
};

}  // namespace

AgentHost& agent_host(App& app) {
  return *per_app_object<HostSlot>(app, [&] { return std::make_unique<HostSlot>(app); }).host;
}

std::expected<Json, std::string> agent_start_command(App& app) {
  auto key = start_agent_session(agent_host(app));
  if (!key) return std::unexpected(key.error());
  return Json(*key);
}

std::expected<Json, std::string> agent_send_command(App& app, const std::string& key, const std::string& text,
                                                    const std::optional<std::vector<std::string>>& images) {
  auto r = send_agent_message(agent_host(app), key, text, images.value_or(std::vector<std::string>{}));
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

std::expected<Json, std::string> agent_interrupt_command(App& app, const std::string& key) {
  auto r = interrupt_agent_session(agent_host(app), key);
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

std::expected<Json, std::string> agent_stop_command(App& app, const std::string& key) {
  stop_agent_session(agent_host(app), key);
  return Json(nullptr);
}

std::expected<Json, std::string> agent_approve_command(App& app, const std::string& key, const std::string& id,
                                                       bool allow, bool remember, const std::string& tool) {
  AgentHost& host = agent_host(app);
  // The order differs from the one used to build AgentHost: here the inputs come before the
  // remembered approvals.
  ApprovalMaps maps{host.pending_approvals, host.approval_inputs, host.remembered_approvals};
  answer_approval(maps, key, id, allow, remember, tool);
  return Json(nullptr);
}

std::expected<OrderedJson, std::string> agent_status_command(App& app, const std::string& key) {
  auto r = agent_session_status(agent_host(app), key);
  if (!r) return std::unexpected(r.error());
  // Two layers are unwrapped: the check above is for failure, this one for an absent status, which
  // is answered with null.
  if (!*r) return OrderedJson(nullptr);
  return std::move(**r);
}

std::expected<OrderedJson, std::string> checkpoint_list_command(const std::string& key) {
  return list_session_checkpoints(key);
}

}  // namespace velmo
