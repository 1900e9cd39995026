/*
 * Ties the phone relay to the application object. The commands and the loops share one relay
 * state, held in app.relay, while app.relay_loops holds the running loops. Starting makes the
 * state if needed, then registers the event listeners, then starts the loops. The commands pass
 * app.relay as a plain pointer, which is null until the state has been made.
 */
#include "app/commands/remote_commands.h"

#include <memory>

#include "app/app.h"
#include "app/commands/agent_commands.h"
#include "remote/outbox.h"
#include "remote/provision.h"
#include "remote/state.h"
#include "remote/status.h"

namespace velmo {

std::expected<OrderedJson, std::string> remote_status_command(App& app) {
  return remote_status_ordered(relay_status(app.relay.get(), default_remote_files()));
}

std::expected<OrderedJson, std::string> remote_config_set_command(App& app, bool enabled, const std::string& relay,
                                                                  const std::optional<std::string>& token) {
  auto status = remote_config_set(app.relay.get(), default_remote_files(), enabled, relay, token);
  if (!status) return std::unexpected(std::move(status.error()));
  return remote_status_ordered(*status);
}

std::expected<Json, std::string> remote_provision_command(App& app) {
  return remote_provision(app.service, app.relay.get(), default_remote_files());
}

void init_relay_state(App& app) {
  // An existing state must stay: the listeners and loops hold it too, and a replacement would
  // leave them working on a different one from the commands.
  if (!app.relay) app.relay = make_relay_state(default_remote_files());
}

void start_relay(App& app, const RelayTiming& timing) {
  init_relay_state(app);
  // The loops pointer doubles as the "already started" mark. Without this return a second call
  // would register the listeners again and queue each event twice.
  if (app.relay_loops) return;
  // Each listener captures its own shared pointer, so the state lives as long as a listener can
  // still be called.
  std::shared_ptr<RelayState> state = app.relay;
  for (const char* name : kRelayedEvents)
    app.events.listen(name, [state](std::string_view event, const std::string& payload) {
      forward_session_event(event, payload, *state);
    });
  PhoneHost host;
  host.agents = &agent_host(app);
  host.files = state->files;
  app.relay_loops = std::make_shared<RelayLoops>();
  app.relay_loops->start(host, state, timing);
}

void stop_relay(App& app) {
  // The pointer is kept after the stop, so a later start_relay returns early and does not restart
  // the loops.
  if (app.relay_loops) app.relay_loops->stop();
}

}  // namespace velmo
