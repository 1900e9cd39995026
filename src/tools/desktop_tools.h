#pragma once
// The desktop tools: what the model sees of the screen and does on it, through the X11 desktop jobs
// of the platform layer.
#include <chrono>

#include "protocol/message.h"
#include "protocol/tool_outcome.h"
#include "tools/tool_context.h"

namespace velmo {

// The `screenshot` tool: captures the primary monitor or a region of the desktop into a PNG file
// (by default ".velmo_tmp/shot-{ms}.png" in the workspace), scaled down to max_width (1280), and
// attaches it.
ToolOutcome run_screenshot_tool(const ToolContext& ctx, const Json& input);

// The `desktop` tool: one pointer, keyboard or window action per call, answered "OK：{}" with what
// was done, or "桌面操作失败：{}".
ToolOutcome run_desktop_tool(const ToolContext& ctx, const Json& input);

}  // namespace velmo
