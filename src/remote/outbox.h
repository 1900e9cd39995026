#pragma once
// The outbox: session events queued as frames {"t": "ev", "name", "data"} until the push loop sends
// them to the relay, bounded to the newest 500 when adding and the oldest 500 when putting back.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message.h"

namespace velmo {

class RelayState;

// The five session events the relay forwards, in the order their listeners are registered.
inline constexpr const char* kRelayedEvents[] = {"session-event", "session-delta", "session-approval", "session-exit",
                                                 "session-stderr"};

// Queues the event (its payload parsed; null when it is not JSON), dropping the oldest frames while
// 500 or more are queued. Never fails, never touches the network.
void forward_session_event(std::string_view name, std::string_view payload, RelayState& state);

// Puts a batch taken under `generation` back at the front in its own order, dropping the newest
// frames beyond 500 after each one. A batch of an older generation is dropped: the configuration it
// was queued under is gone.
void requeue_relay_frames(RelayState& state, std::vector<Json> batch, uint64_t generation);

// {"frames": [...]} as compact JSON.
std::string push_frames_body(const std::vector<Json>& batch);

}  // namespace velmo
