#pragma once
// The session thread of one agent session: announces the session ("init"), then takes the user's
// messages off the session's channel one at a time, runs a turn for each and publishes its "result".
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/session_events.h"
#include "agent/input_channel.h"
#include "agent/registry.h"
#include "agent/session_config.h"
#include "agent/turn.h"
#include "protocol/event_bus.h"
#include "protocol/message.h"

namespace velmo {

class WindowSink;

// Round limits and model-client waits of window sessions; tests pass smaller ones.
struct SessionLimits {
  uint32_t rounds_per_segment = kSessionRoundsPerSegment;
  uint32_t segment_count = kSessionSegments;
  providers::StreamLimits stream = {};
};

// What the session thread reaches of the application: the event bus, the session registry and the
// approval maps. Everything referenced here must outlive the session threads.
struct AgentHost {
  Guarded<AgentMap>& agents;
  Guarded<PendingApprovalMap>& pending_approvals;
  Guarded<RememberedApprovalMap>& remembered_approvals;
  Guarded<ApprovalInputMap>& approval_inputs;
  EventBus& bus;
  SessionThreads& threads;
  // Runs short background work (the MCP stop); empty: a detached thread of its own.
  std::function<void(std::function<void()>)> background;
  SessionLimits limits;
  // The application's view of the maker's service, read when a session starts; none: no service.
  const ServiceEndpoint* service = nullptr;
};

struct SessionStart {
  std::string key;
  SessionConfig config;
  std::filesystem::path log_path;
  MonoInstant started{};
  InputReceiver input;
  std::shared_ptr<std::atomic<bool>> stop;
  std::vector<Message> history;  // empty for a new session, the restored conversation for a resumed one
  uint64_t seq_start = 0;
};

// Runs the session to its end on the calling thread.
void session_lifecycle(AgentHost& host, SessionStart start);

// Whether `agents` still holds the key; a poisoned lock answers true.
bool is_session_live(Guarded<AgentMap>& agents, const std::string& key);

// The "result" event of a turn, and its raw value.
ResultEvent build_result_event(const TurnOutcome& outcome);
Json build_result_record(const TurnOutcome& outcome);

}  // namespace velmo
