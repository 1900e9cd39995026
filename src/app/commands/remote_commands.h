#pragma once
// The phone relay in the window application. The dispatcher's rows:
//
// | command           | keys                                              | answer              | runs |
// |-------------------|---------------------------------------------------|---------------------|------|
// | remote_config_set | "enabled" (boolean), "relay" (text), "token" (optional text) | RemoteStatus | now  |
// | remote_provision  | —                                                 | {ok, phoneUrl, room, status} | task |
// | remote_status     | —                                                 | RemoteStatus        | now  |
//
// The set-up hook makes the relay state once (`init_relay_state`), registers the listeners that
// queue the five session events and starts the pull loop and then the push loop (`start_relay`);
// the shutdown stops and joins them last (`stop_relay`).
#include <expected>
#include <optional>
#include <string>

#include "protocol/message.h"
#include "remote/loops.h"

namespace velmo {

struct App;

std::expected<OrderedJson, std::string> remote_status_command(App& app);
std::expected<OrderedJson, std::string> remote_config_set_command(App& app, bool enabled, const std::string& relay,
                                                                  const std::optional<std::string>& token);
std::expected<Json, std::string> remote_provision_command(App& app);

// Makes the application's relay state from "remote.json" the first time; later calls do nothing.
void init_relay_state(App& app);
// The five listeners on the application's events, then the pull loop and the push loop.
void start_relay(App& app, const RelayTiming& timing = {});
// Stops both loops and waits for them. Idempotent.
void stop_relay(App& app);

}  // namespace velmo
