#pragma once
// The phone's commands: one frame {"id", "cmd", "args"} from the relay becomes exactly one reply
// {"kind": "reply", "id", "ok", "data" | "err"}. Only eleven commands are open to the phone; every
// other name is refused. Missing or mistyped arguments take their defaults (empty text, false).
#include <cstddef>
#include <string>
#include <vector>

#include "protocol/message.h"
#include "remote/config.h"

namespace velmo {

struct AgentHost;
class RelayState;

// What the phone's commands reach: the agent sessions with their approval maps, and the relay state
// (null before it exists) with its files for "remote_status".
struct PhoneHost {
  AgentHost* agents = nullptr;
  RelayState* relay = nullptr;
  RemoteFiles files;
};

// A phone's history read carries at most this many events, and its JSON text stays below
// kPhoneHistoryMaxBytes unless kPhoneHistoryMinEvents or fewer remain.
inline constexpr std::size_t kPhoneHistoryMaxEvents = 300;
inline constexpr std::size_t kPhoneHistoryMaxBytes = 1'500'001;
inline constexpr std::size_t kPhoneHistoryMinEvents = 20;

// The reply list for one frame (always one reply).
std::vector<Json> handle_phone_command(const PhoneHost& host, const Json& frame);

// The newest part of a log as the phone gets it, with a notice in front when something was left out.
std::vector<Json> phone_history_cut(std::vector<Json> events);

}  // namespace velmo
