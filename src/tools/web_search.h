#pragma once
// The web_search tool: asks the maker's search service and lists the hits for the model.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "protocol/message.h"
#include "protocol/tool_outcome.h"
#include "tools/tool_context.h"

namespace velmo {

inline constexpr const char* kSearchPath = "/api/search";
inline constexpr std::chrono::milliseconds kSearchTimeLimit{45'000};  // the whole request
inline constexpr size_t kSearchAnswerCap = 4u << 20;                   // a bigger answer is unreadable
inline constexpr uint64_t kSearchDefaultCount = 5;
inline constexpr uint64_t kSearchMaxCount = 10;

struct WebSearchOptions {
  std::chrono::milliseconds time_limit = kSearchTimeLimit;
};

// POSTs {"query", "count"} to the service's "/api/search" (no credentials) through one
// process-wide client and turns the answer into the numbered hit list. The session's stop flag
// ends the wait. Every outcome is text only.
ToolOutcome run_web_search_tool(const ToolContext& ctx, const Json& input, const WebSearchOptions& options = {});

// The hit count asked for: 5 when absent or not a whole non-negative number, 0 -> 1, above 10 -> 10.
uint64_t search_count(const Json& input);

}  // namespace velmo
