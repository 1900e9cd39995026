#pragma once
// ToolOutcome and its builders live in protocol so that tools outside this library (the skill tool)
// can answer one too.
#include "protocol/tool_outcome.h"
