#pragma once
// The one entry through which the turn runs a built-in tool.
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/message.h"
#include "tools/tool_context.h"
#include "protocol/tool_outcome.h"

namespace velmo {

inline constexpr uint64_t kToolResultTokenLimit = 8000;

// Runs a call with the runner of its tool's record (tools/tool_table.h); a name whose record has no
// runner answers "未知工具：{name}". Every problem is an outcome. Results over 8000 estimated
// tokens are saved whole under checkpoints/tool-results and shortened to a head and a tail.
ToolOutcome run_builtin_tool(const std::string& name, const Json& input, const ToolContext& ctx);

// The long-result spill on its own (the folder is injectable for tests). The same rule cuts the
// results of MCP tools.
ToolOutcome spill_long_result(ToolOutcome outcome, const std::string& tool_name,
                              const std::filesystem::path& results_dir);
// Where long results are saved: checkpoints/tool-results.
std::filesystem::path tool_results_dir();

}  // namespace velmo
