#pragma once
// The screen text tools: `screen_find_text` lists the text lines recognised on the screen with their
// positions, `ui_action` focuses a window, clicks a text found on the screen, types, presses keys,
// waits and shoots, in one call.
#include <chrono>

#include "platform/x11/desktop_job.h"
#include "protocol/message.h"
#include "protocol/tool_outcome.h"
#include "tools/tool_context.h"

namespace velmo {

namespace platform {
class TextRecogniser;
}

// The longest wait `ui_action` makes after its steps.
inline constexpr std::chrono::seconds kUiActionMaxWait{60};

struct ScreenTextOptions {
  // The engine that reads the screen; none: Tesseract.
  const platform::TextRecogniser* recogniser = nullptr;
  // How long one recognition may take.
  std::chrono::milliseconds recognition_timeout = platform::kDesktopRecognitionTimeout;
};

// `screen_find_text`: the recognised lines of the primary monitor or a region, "(X,Y) text" with the
// top-left corner of the line's first word in desktop coordinates, those containing the query
// (lower-cased) first, at most max (40) of them.
ToolOutcome run_screen_find_text_tool(const ToolContext& ctx, const Json& input, const ScreenTextOptions& options = {});

// `ui_action`: the steps window, find and click, text, keys, wait and closing screenshot, each when its
// input is given; the reports joined by "；", or only the failing step's text.
ToolOutcome run_ui_action_tool(const ToolContext& ctx, const Json& input, const ScreenTextOptions& options = {});

}  // namespace velmo
