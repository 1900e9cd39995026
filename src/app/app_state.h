#pragma once
// The application state: created once by the window application and reached by every command,
// hook and task through the App. Each member has a mutex of its own; take them one at a time
// (only shutdown holds several: pending_approvals, approval_inputs, remembered_approvals, in that
// order). A poisoned member answers kStateLockBroken.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "agent/registry.h"
#include "cli/registry.h"
#include "core/guarded.h"
#include "protocol/message.h"

namespace velmo {

struct AppState {
  Guarded<std::optional<PtySession>> pty;
  Guarded<std::map<std::string, CliSession>> sessions;
  Guarded<std::map<std::string, AgentHandle>> agents;
  Guarded<std::map<std::string, PendingApproval>> pending_approvals;
  Guarded<std::map<std::string, std::set<std::string>>> remembered_approvals;
  Guarded<ApprovalInputMap> approval_inputs;
};

}  // namespace velmo
