#pragma once
// The status of remote mode (`relay_status`) and the change of its configuration
// (`remote_config_set`), shared by the window's commands, the phone and provisioning.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "protocol/message.h"
#include "remote/config.h"

namespace velmo {

class RelayState;

struct RemoteStatus {
  bool enabled = false;
  std::string relay;
  bool has_token = false;  // the token itself is never reported
  bool online = false;
  uint64_t last_ok_ms = 0;
  std::string last_error;
  uint64_t queued = 0;
  uint64_t cursor = 0;
};

// The status; without a state (`state` null) the stored configuration, offline and empty.
RemoteStatus relay_status(RelayState* state, const RemoteFiles& files);

// The window's answer: keys in the order of the record.
OrderedJson remote_status_ordered(const RemoteStatus& status);
// The phone's and provisioning's form: a key-value map (keys in byte order).
Json remote_status_json(const RemoteStatus& status);

// Checks, stores and applies a new configuration, then answers the status. A null or blank token
// keeps the stored one. On failure nothing has changed, neither the file nor the state.
[[nodiscard]] std::expected<RemoteStatus, std::string> remote_config_set(RelayState* state, const RemoteFiles& files,
                                                                         bool enabled, const std::string& relay,
                                                                         const std::optional<std::string>& token);

}  // namespace velmo
