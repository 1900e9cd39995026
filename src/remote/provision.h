#pragma once
// `remote_provision`: asks the maker's service for a relay room and stores its relay and desktop
// token as the configuration with remote mode on (through the same checks as a save by hand).
#include <cstdint>
#include <expected>
#include <string>

#include "core/service_endpoint.h"
#include "protocol/message.h"
#include "remote/config.h"

namespace velmo {

class RelayState;

inline constexpr const char* kProvisionPath = "/api/relay/provision";
inline constexpr int64_t kProvisionTotalMs = 20'000;
// Characters of a refused answer's body shown in the error.
inline constexpr std::size_t kProvisionBodyChars = 160;

// {"ok": true, "phoneUrl", "room", "status"} (keys in byte order), or the failure text.
[[nodiscard]] std::expected<Json, std::string> remote_provision(const ServiceEndpoint& endpoint, RelayState* state,
                                                                const RemoteFiles& files,
                                                                int64_t total_ms = kProvisionTotalMs);

}  // namespace velmo
