#pragma once
#include "protocol/tool_outcome.h"

namespace velmo {

// The environment report: build, data root, writable folders, picture editing, heavy folders,
// bash time-outs and recent modification times.
ToolOutcome tool_env_info();

}  // namespace velmo
