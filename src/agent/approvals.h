#pragma once
// The approval machinery around the tool gate: approval ids, the wait for the user's answer with
// its deadline, the page's answer (`agent_approve`), and the set of sessions whose MCP launch was
// asked. The maps themselves belong to the application state; this code reaches them by reference.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "agent/registry.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "protocol/approval.h"

namespace velmo {

// The approval maps of the application state. Lock order when two are held at once: pending before
// inputs.
struct ApprovalMaps {
  Guarded<PendingApprovalMap>& pending;
  Guarded<ApprovalInputMap>& inputs;
  Guarded<RememberedApprovalMap>& remembered;
};

// How long a question waits for the user.
inline constexpr std::chrono::milliseconds kApprovalTimeout = std::chrono::seconds(180);
// How long one `approval_wait_poll` blocks at most, so the waiter can look at its stop flag.
inline constexpr std::chrono::milliseconds kApprovalPollSlice{100};

inline constexpr const char* kRememberFailedLine = "[approval] 记住失败：找不到该次询问的入参副本，本轮不记";

// "ap{unix ms}-{n}-{16 hex digits}": n is a process-wide counter from 0, the hex digits 64 random
// bits, so an id cannot be guessed from the time and the order of earlier questions.
std::string new_approval_id();

// An answer channel with the moment the wait for it ends.
struct ApprovalWait {
  ApprovalReceiver answer;
  MonoInstant deadline;
};

enum class ApprovalPoll { allowed, denied, closed, elapsed, pending };

// The channel with a deadline `timeout` from now (far in the future when the clock cannot
// represent that moment).
ApprovalWait approval_deadline(ApprovalReceiver answer, std::chrono::milliseconds timeout = kApprovalTimeout);

// Waits at most `slice` (never past the deadline) and says where the question stands. An answer
// already there is taken before the deadline is looked at; a missing channel counts as closed.
ApprovalPoll approval_wait_poll(ApprovalWait& wait, std::chrono::milliseconds slice = kApprovalPollSlice);

// The body of `agent_approve`. Answers the question `id` with `allow` when it is pending for the
// session `key` (a question of another session is left alone), and with `allow`, `remember` and a
// non-empty `tool` remembers the stored request for that session (under `remembered_approval_key`,
// made from the assessment stored with the request: the call is not judged again). When remembering
// was asked and there is nothing to remember, the diagnostics log says so under `key`. Each map is
// locked alone and only to take or put an entry.
void answer_approval(ApprovalMaps& maps, const std::string& key, const std::string& id, bool allow, bool remember,
                     const std::string& tool);

// The process-wide set of sessions whose MCP launch was asked.
Guarded<std::set<std::string>>& mcp_launch_asked();
// Adds the key to it before the launch question goes out; a poisoned set is left as it is.
void mark_mcp_launch_asked(const std::string& key);

}  // namespace velmo
