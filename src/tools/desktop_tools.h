#pragma once
// The desktop tools: what the model sees of the screen and does on it, through the X11 desktop jobs
// of the platform layer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/x11/desktop_job.h"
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

// Captures the region (desktop coordinates) or the primary monitor into a PNG file, scaled down to
// max_width; the failure text of the capture, the file or the desktop job.
std::expected<void, std::string> capture_to_png(const ToolContext& ctx, const std::optional<platform::DesktopRect>& region,
                                                int64_t max_width, const std::filesystem::path& out);

}  // namespace velmo
