/*
 * Carries out screen captures and pointer, keyboard and window actions, and turns each result into
 * a tool outcome. The input is read first; the work on the display is then a callback handed to
 * `run_desktop_job` with a time-out and the context's stop signal. An error inside the callback
 * comes back through the job and ends up in a failure text. Captures go through `capture_to_png`,
 * the other actions through `run_desktop_step`.
 */
#include "tools/desktop_tools.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/path_guard.h"
#include "core/text.h"
#include "platform/x11/desktop_job.h"
#include "tools/desktop_input.h"
#include "tools/image_attach.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// A value of the wrong kind counts as absent: both "10" and 10.0 give nullopt, so a caller reports
// a missing value instead of converting it.
std::optional<int64_t> whole_number(const Json& input, const char* key) { return desktop_input::signed_number(input, key); }
int64_t whole_number(const Json& input, const char* key, int64_t fallback) {
  return desktop_input::signed_number(input, key, fallback);
}

}  // namespace

std::expected<void, std::string> capture_to_png(const ToolContext& ctx, const std::optional<platform::DesktopRect>& region,
                                                int64_t max_width, const fs::path& out) {
  auto done = platform::run_desktop_job(
      [&](platform::DesktopSession& session) -> std::expected<std::string, std::string> {
        // Checked inside the job, so this refusal reaches the caller by the same path as a capture
        // error, and before anything is captured or written.
        if (max_width <= 0) return std::unexpected(fmt::format("max_width 必须大于 0（给的是 {}）", max_width));
        auto shot = session.capture(region);
        if (!shot) return std::unexpected(shot.error());
        if (auto written = platform::write_png(out, platform::scale_to_width(*shot, max_width)); !written)
          return std::unexpected(written.error());
        // The job's callback has to return a text; this one is dropped, since success here carries
        // no value.
        return std::string("OK");
      },
      platform::kDesktopInputTimeout, ctx.stop.get());
  if (!done) return std::unexpected(done.error());
  return {};
}

ToolOutcome run_screenshot_tool(const ToolContext& ctx, const Json& input) {
  const std::string path_text = desktop_input::text(input, "path");
  fs::path out;
  // A path of nothing but white space counts as not given and gets the default name.
  if (trim_ws(path_text).empty()) {
    out = ctx.workdir / ".velmo_tmp" / fmt::format("shot-{}.png", unix_ms());
  } else {
    auto resolved = resolve_tool_path(ctx.workdir, path_text);
    if (!resolved) {
      // A refused path is marked as skipped, unlike a failed capture further down, which is a
      // plain error outcome.
      ToolOutcome refused = tool_error_output(resolved.error());
      refused.skipped = true;
      return refused;
    }
    out = *resolved;
  }
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);  // a failure shows in the capture's own failure

  std::optional<platform::DesktopRect> region;
  const int64_t width = whole_number(input, "width", 0), height = whole_number(input, "height", 0);
  // Both sides must be positive for a region to count. With a width of 800 and no height, x and y
  // are ignored too and the primary monitor is captured.
  if (width > 0 && height > 0)
    region = platform::DesktopRect{whole_number(input, "x", 0), whole_number(input, "y", 0), width, height};
  const int64_t max_width = whole_number(input, "max_width", 1280);

  if (auto done = capture_to_png(ctx, region, max_width, out); !done)
    return tool_error_output(fmt::format("截图失败：{}", done.error()));

  ToolOutcome outcome = tool_text_output(fmt::format("已截屏。图已经附在下面，直接看。保存路径：{}", out.string()));
  // The PNG is already on disk here, so a failed attachment only adds a line to the text and the
  // outcome stays a success.
  if (auto image = attach_image_file(out)) outcome.images.push_back(std::move(*image));
  else outcome.text += "\n（图片太大或读取失败，没能附上）";
  return outcome;
}

namespace {

constexpr std::string_view kDesktopActions =
    "move、click、double_click、right_click、scroll、type、key、win_list、win_focus、win_min、win_max、win_restore、"
    "win_move";

using DesktopStep = std::function<std::expected<std::string, std::string>(platform::DesktopSession&)>;

// The steps below capture their caller's locals by reference, so a step must not run after this
// function has returned. The step's text is trimmed, and an empty one still gives a success that
// reads just "OK：".
ToolOutcome run_desktop_step(const ToolContext& ctx, const DesktopStep& step) {
  auto done = platform::run_desktop_job(step, platform::kDesktopInputTimeout, ctx.stop.get());
  if (!done) return tool_error_output(fmt::format("桌面操作失败：{}", done.error()));
  return tool_text_output(fmt::format("OK：{}", trim_ws(*done)));
}

}  // namespace

ToolOutcome run_desktop_tool(const ToolContext& ctx, const Json& input) {
  const std::string action = desktop_input::text(input, "action");
  // Kept optional so that a coordinate of 0 differs from a missing one: the pointer actions refuse
  // a missing value, while win_move takes it as 0.
  const auto x = whole_number(input, "x"), y = whole_number(input, "y");

  if (action == "move") {
    if (!x || !y) return tool_error_output("move 需要 x 和 y");
    return run_desktop_step(ctx, [&](platform::DesktopSession& s) -> std::expected<std::string, std::string> {
      if (auto moved = s.move_pointer(*x, *y); !moved) return std::unexpected(moved.error());
      return fmt::format("moved {},{}", *x, *y);
    });
  }
  if (action == "click" || action == "right_click" || action == "double_click") {
    if (!x || !y) return tool_error_output("点击需要 x 和 y");
    // X11 numbers the left button 1 and the right button 3; a double click is the left button
    // pressed twice in one call.
    const unsigned button = action == "right_click" ? 3 : 1;
    const int times = action == "double_click" ? 2 : 1;
    return run_desktop_step(ctx, [&](platform::DesktopSession& s) -> std::expected<std::string, std::string> {
      if (auto moved = s.move_pointer(*x, *y); !moved) return std::unexpected(moved.error());
      // Gives the window under the pointer time to take in the move before the press arrives.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      if (auto clicked = s.click(button, times); !clicked) return std::unexpected(clicked.error());
      return fmt::format("clicked {},{}", *x, *y);
    });
  }
  if (action == "scroll") {
    const auto amount = whole_number(input, "amount");
    // Keeps the low 32 bits and reads them as signed, so 4294967176 (2^32 - 120) scrolls like
    // -120, which is also the amount used when none is given.
    const int32_t units = amount ? static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*amount))) : -120;
    return run_desktop_step(ctx, [&](platform::DesktopSession& s) -> std::expected<std::string, std::string> {
      if (auto turned = s.scroll(units); !turned) return std::unexpected(turned.error());
      return std::string("scrolled");
    });
  }
  if (action == "key") {
    const std::string keys = desktop_input::text(input, "keys");
    if (keys.empty()) return tool_error_output("key 需要 keys，例如 ^s（Ctrl+S）、{ENTER}、{ESC}");
    // The whole key text is parsed before the job starts, so a syntax error further along never
    // leaves the first keys already sent.
    auto strokes = platform::parse_send_keys(keys);
    if (!strokes) return tool_error_output(fmt::format("桌面操作失败：{}", strokes.error()));
    return run_desktop_step(ctx, [&](platform::DesktopSession& s) -> std::expected<std::string, std::string> {
      if (auto sent = s.send_keys(*strokes); !sent) return std::unexpected(sent.error());
      return std::string("key sent");
    });
  }
  if (action == "type") {
    const std::string text = desktop_input::text(input, "text");
    size_t units = 0;  // UTF-16 units, the count the answer reports
    // Counts at lead bytes: continuation bytes add 0, and a four-byte lead (11110xxx) adds 2, as
    // that character is a surrogate pair in UTF-16. For "a中😀" this gives 1 + 1 + 2 = 4.
    for (unsigned char c : text) units += (c & 0xC0) != 0x80 ? ((c & 0xF8) == 0xF0 ? 2 : 1) : 0;
    return run_desktop_step(ctx, [&](platform::DesktopSession& s) -> std::expected<std::string, std::string> {
      if (auto typed = s.paste_text(text); !typed) return std::unexpected(typed.error());
      return fmt::format("typed {} chars", units);
    });
  }
  if (action == "win_list") {
    return run_desktop_step(ctx, [&](platform::DesktopSession& s) -> std::expected<std::string, std::string> {
      auto windows = s.list_windows();
      if (!windows) return std::unexpected(windows.error());
      std::string lines;
      for (const auto& w : *windows) {
        if (!lines.empty()) lines += '\n';
        // The handle is printed as a signed number because the window actions read it back through
        // the signed reader and cast it to unsigned again; a value above the signed range would be
        // taken as missing there.
        lines += fmt::format("{}|{}|{},{},{},{}", static_cast<int64_t>(w.handle), w.title, w.rect.x, w.rect.y,
                             w.rect.width, w.rect.height);
      }
      return lines;
    });
  }
  using Op = platform::DesktopSession::WindowOp;
  // One row per window action, so they share the lookup and the error handling. A new action that
  // needs no rectangle takes only a row here and its name in `kDesktopActions`.
  const struct {
    std::string_view action;
    std::optional<Op> op;  // none: win_move
    std::string_view done;
  } window_actions[] = {{"win_focus", Op::focus, "focused"},       {"win_min", Op::minimize, "minimized"},
                        {"win_max", Op::maximize, "maximized"},    {"win_restore", Op::restore, "restored"},
                        {"win_move", std::nullopt, "moved"}};
  for (const auto& row : window_actions) {
    if (action != row.action) continue;
    const auto handle = static_cast<uint64_t>(whole_number(input, "handle", 0));
    const std::string title = desktop_input::text(input, "title");
    // Only win_move uses this rectangle. Its defaults apply one by one: with just x = 100 the
    // window goes to 100,0 and is also resized to 800 by 600.
    const platform::DesktopRect outer{x.value_or(0), y.value_or(0), whole_number(input, "width", 800),
                                      whole_number(input, "height", 600)};
    return run_desktop_step(ctx, [&](platform::DesktopSession& s) -> std::expected<std::string, std::string> {
      auto found = s.find_window(handle, title);
      if (!found) return std::unexpected(found.error());
      // A search that finds nothing is an answer, not an error: the model gets "OK：NOT_FOUND". The
      // error path is for a lookup that itself failed.
      if (!*found) return std::string("NOT_FOUND");
      auto changed = row.op ? s.change_window(**found, *row.op) : s.move_window(**found, outer);
      if (!changed) return std::unexpected(changed.error());
      return std::string(row.done);
    });
  }
  // A missing or non-string action arrives here as well, as an empty name between the brackets.
  return tool_error_output(fmt::format("不认识的桌面动作「{}」。可用的动作：{}", action, kDesktopActions));
}

}  // namespace velmo
