/*
 * Reads text off the screen and acts on the desktop with it: one entry point lists the recognised
 * lines, the other runs a fixed sequence of focus, find and click, paste, key presses, wait and
 * screenshot. Both get their lines from read_screen, whose word boxes are relative to the captured
 * region, so a caller adds the region's origin before it reports or clicks a position. Input goes
 * out as separate desktop jobs with settling pauses between them. A failed input step ends the
 * sequence, while a window or text that is not found is only reported and the later steps still
 * run.
 */
#include "tools/screen_text_tools.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"
#include "core/unicode_case.h"
#include "platform/x11/text_recognition.h"
#include "tools/desktop_input.h"
#include "tools/desktop_tools.h"
#include "tools/image_attach.h"

namespace velmo {

namespace fs = std::filesystem;
using platform::DesktopRect;
using platform::DesktopSession;

namespace {

constexpr std::string_view kFindNoEngine =
    "这台机器没有可用的 OCR 语言包（Tesseract 的 chi_sim/eng 建不出来）。可以用 screenshot 看图，或先安装中文语言包。";
constexpr std::string_view kUiNoEngine = "这台机器没有 OCR 语言包，没法按文字找位置。";
// Time for the newly focused window to come forward before the next step captures the screen or
// sends input.
constexpr std::chrono::milliseconds kFocusSettle{300};
constexpr std::chrono::milliseconds kClickSettle{300};
// Slept inside the click's desktop job with a plain sleep, so unlike the two settling waits it
// does not look at the stop flag.
constexpr std::chrono::milliseconds kBeforeClick{60};
constexpr uint64_t kDefaultWaitMs = 800;

// Why reading the screen failed, and in which phase.
struct ReadFailure {
  // Taken from the recogniser's error; callers then show their own fixed message instead of the
  // text below.
  bool no_engine = false;
  bool in_capture = false;
  std::string text;
};

// Captures the region (or the primary monitor) at full size and recognises it, in one desktop job:
// the capture has the input time-out, the recognition its own; either, or the stop flag, ends it.
std::expected<std::vector<platform::RecognisedLine>, ReadFailure> read_screen(
    const ToolContext& ctx, const std::optional<DesktopRect>& region, const ScreenTextOptions& options) {
  const platform::TextRecogniser& engine = options.recogniser ? *options.recogniser : platform::tesseract_recogniser();
  std::vector<platform::RecognisedLine> lines;
  ReadFailure failure;
  // Set before the job starts, so a job that fails before its callback runs counts as a capture
  // failure too. It is cleared once a picture is in hand.
  failure.in_capture = true;
  auto done = platform::run_desktop_job(
      [&](DesktopSession& session) -> std::expected<std::string, std::string> {
        auto picture = session.capture(region);
        if (!picture) return std::unexpected(picture.error());
        failure.in_capture = false;
        // The clock starts after the capture, so a slow capture takes nothing from the
        // recognition's own time.
        const auto deadline = std::chrono::steady_clock::now() + options.recognition_timeout;
        bool late = false;
        // The engine polls this to learn whether to give up. Once set, late stays set, which lets
        // the code below tell a time-out from a raised stop flag; in the latter case the engine's
        // own error text is passed on.
        auto read = engine.recognise(*picture, [&] {
          late = late || std::chrono::steady_clock::now() > deadline;
          return late || session.cancelled();
        });
        if (!read) {
          failure.no_engine = read.error().no_engine;
          if (late) return std::unexpected(platform::desktop_timeout_text(options.recognition_timeout));
          return std::unexpected(read.error().text);
        }
        // The job can only return a string, so the lines leave through the captured variable and
        // the empty string merely marks success.
        lines = std::move(*read);
        return std::string();
      },
      platform::kDesktopInputTimeout + options.recognition_timeout, ctx.stop.get());
  if (!done) {
    failure.text = done.error();
    return std::unexpected(failure);
  }
  return lines;
}

// Line breaks inside a recognised text: carriage returns dropped, line feeds as blanks.
std::string one_line(std::string_view text) {
  // For example "a\r\nb" becomes "a b", with one blank and not two.
  std::string out;
  for (char c : text) {
    if (c == '\r') continue;
    out += c == '\n' ? ' ' : c;
  }
  return out;
}

// Waits, ending early when the stop flag is raised.
void wait_unless_stopped(const ToolContext& ctx, std::chrono::milliseconds wait) {
  // Sleeps in slices of at most 50 ms so that a raised stop flag is noticed soon: a wait of 120 ms
  // is slept as about 50, 50 and 20. Without a stop flag in the context the full time passes.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!(ctx.stop && ctx.stop->load())) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

// Runs one input step as a desktop job; its failure text, or nothing.
std::optional<std::string> input_step(const ToolContext& ctx,
                                      const std::function<std::expected<void, std::string>(DesktopSession&)>& step) {
  // The step has no value to return, so success becomes an empty string for the job and nullopt
  // for the caller; a returned value therefore means failure.
  auto done = platform::run_desktop_job(
      [&](DesktopSession& session) -> std::expected<std::string, std::string> {
        if (auto ok = step(session); !ok) return std::unexpected(ok.error());
        return std::string();
      },
      platform::kDesktopInputTimeout, ctx.stop.get());
  if (!done) return done.error();
  return std::nullopt;
}

}  // namespace

ToolOutcome run_screen_find_text_tool(const ToolContext& ctx, const Json& input, const ScreenTextOptions& options) {
  // Lower-cased by the same function as the rows below, so matching ignores case outside ASCII as
  // well.
  const std::string query = to_lower_unicode(trim_ws(desktop_input::text(input, "query")));
  const uint64_t max = desktop_input::unsigned_number(input, "max", 40);
  const int64_t x = desktop_input::signed_number(input, "x", 0), y = desktop_input::signed_number(input, "y", 0);
  const int64_t width = desktop_input::signed_number(input, "width", 0);
  const int64_t height = desktop_input::signed_number(input, "height", 0);
  // Only the width decides: a region with a height of 0 or less fails in the capture.
  std::optional<DesktopRect> region;
  if (width > 0) region = DesktopRect{x, y, width, height};

  auto lines = read_screen(ctx, region, options);
  if (!lines) {
    if (lines.error().no_engine) return tool_error_output(std::string(kFindNoEngine));
    return tool_error_output(fmt::format("屏幕识别失败：{}", lines.error().text));
  }

  const int64_t origin_x = region ? region->x : 0, origin_y = region ? region->y : 0;
  std::vector<std::string> listed;
  uint64_t total = 0;
  for (const auto& line : *lines) {
    // Relies on a recognised line having at least one word. With a region at (200,100) and a first
    // word at (15,8), the row starts with "(215,108)".
    const DesktopRect& first = line.words.front();
    const std::string row(
        trim_ws(fmt::format("({},{}) {}", first.x + origin_x, first.y + origin_y, one_line(line.text))));
    // Counted before the filter and the limit, so the answer can tell how much was recognised even
    // when nothing matched.
    ++total;
    if (!query.empty() && to_lower_unicode(row).find(query) == std::string::npos) continue;
    if (listed.size() < max) listed.push_back(row);
  }
  if (listed.empty())
    return tool_text_output(fmt::format(
        "屏幕上没找到「{}」。已识别 {} 行文字。可以先用 screenshot 看一眼，或者换个更短的关键词再找一次。",
        query.empty() ? std::string("任何文字") : query, total));
  std::string joined;
  for (const auto& row : listed) {
    if (!joined.empty()) joined += '\n';
    joined += row;
  }
  return tool_text_output(fmt::format(
      "找到 {} 行（共识别 {} 行）。格式是 `(屏幕X,屏幕Y) 文字`，坐标是**这行文字左上角的屏幕绝对坐标**，直接喂给 desktop 的 "
      "click 即可（想点中心，X 往右加 20、Y 往下加 10 左右）：\n{}",
      listed.size(), total, joined));
}

// Reports pile up step by step, but an error return drops them and gives only the failing step's
// text. Steps already carried out are not undone.
ToolOutcome run_ui_action_tool(const ToolContext& ctx, const Json& input, const ScreenTextOptions& options) {
  const std::string window(trim_ws(desktop_input::text(input, "window")));
  const std::string find(trim_ws(desktop_input::text(input, "find")));
  // Trimmed like the other inputs: white space at either end is not pasted, and a text of nothing
  // but white space counts as not given.
  const std::string text(trim_ws(desktop_input::text(input, "text")));
  const std::string keys(trim_ws(desktop_input::text(input, "keys")));
  const uint64_t wait_ms = desktop_input::unsigned_number(input, "wait_ms", kDefaultWaitMs);
  // A missing or non-boolean value leaves the screenshot on.
  bool shot = true;
  if (input.is_object()) {
    const auto it = input.find("shot");
    if (it != input.end() && it->is_boolean()) shot = it->get<bool>();
  }
  const int64_t max_width = desktop_input::signed_number(input, "max_width", 1280);
  // Read without a default, so an absent x or y differs from 0. The region needs all four values,
  // unlike in the find tool, and serves both the text search and the closing screenshot.
  const auto rx = desktop_input::signed_number(input, "x"), ry = desktop_input::signed_number(input, "y");
  const int64_t rw = desktop_input::signed_number(input, "width", 0), rh = desktop_input::signed_number(input, "height", 0);
  std::optional<DesktopRect> region;
  if (rx && ry && rw > 0 && rh > 0) region = DesktopRect{*rx, *ry, rw, rh};

  std::vector<std::string> reports;

  if (!window.empty()) {
    // Tells a missing window from a focused one, since the step returns success for both.
    bool focused = false;
    const auto failed = input_step(ctx, [&](DesktopSession& s) -> std::expected<void, std::string> {
      auto found = s.find_window(0, window);
      if (!found) return std::unexpected(found.error());
      if (!*found) return {};
      // Shown at its normal size first, as a minimised or maximised window is, then given the focus.
      if (auto shown = s.change_window(**found, DesktopSession::WindowOp::restore); !shown) return shown;
      if (auto front = s.change_window(**found, DesktopSession::WindowOp::focus); !front) return front;
      focused = true;
      return {};
    });
    if (failed) return tool_error_output(fmt::format("切窗口失败：{}", *failed));
    if (focused) {
      wait_unless_stopped(ctx, kFocusSettle);
      reports.push_back(fmt::format("已切到「{}」", window));
    } else {
      reports.push_back(fmt::format("没找到标题含「{}」的窗口（继续按当前前台窗口操作）", window));
    }
  }

  if (!find.empty()) {
    auto lines = read_screen(ctx, region, options);
    if (!lines) {
      // The two flags are never both set, because no_engine is filled in only after the capture
      // has succeeded.
      if (lines.error().in_capture) return tool_error_output(fmt::format("截屏失败：{}", lines.error().text));
      if (lines.error().no_engine) return tool_error_output(std::string(kUiNoEngine));
      return tool_error_output(fmt::format("识别屏幕文字失败：{}", lines.error().text));
    }
    const std::string wanted = to_lower_unicode(find);
    const platform::RecognisedLine* hit = nullptr;
    std::string hit_text;
    for (const auto& line : *lines) {
      std::string line_text = one_line(line.text);
      std::replace(line_text.begin(), line_text.end(), '|', '/');
      if (to_lower_unicode(line_text).find(wanted) == std::string::npos) continue;
      // The first match in the engine's order wins. The pointer stays valid because lines is not
      // changed while it is in use.
      hit = &line;
      hit_text = std::string(trim_ws(line_text));
      break;
    }
    if (!hit) {
      reports.push_back(fmt::format("屏幕上没找到「{}」", find));
    } else {
      // The centre of the box around all the line's words, halves rounded to even.
      int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
      // The extreme starting values let the first word set all four edges.
      for (const DesktopRect& w : hit->words) {
        left = std::min(left, w.x);
        top = std::min(top, w.y);
        right = std::max(right, w.x + w.width);
        bottom = std::max(bottom, w.y + w.height);
      }
      // Words spanning x 10 to 55 and y 20 to 41 give 32.5 and 30.5, rounded to (32,30) in the
      // default rounding mode; a region at (200,100) then puts the click at (232,130).
      const int64_t cx = static_cast<int64_t>(std::nearbyint((static_cast<double>(left) + static_cast<double>(right)) / 2));
      const int64_t cy = static_cast<int64_t>(std::nearbyint((static_cast<double>(top) + static_cast<double>(bottom)) / 2));
      const int64_t px = cx + (region ? region->x : 0), py = cy + (region ? region->y : 0);
      reports.push_back(fmt::format("找到「{}」在 ({}, {})", hit_text, px, py));
      const auto failed = input_step(ctx, [&](DesktopSession& s) -> std::expected<void, std::string> {
        if (auto moved = s.move_pointer(px, py); !moved) return moved;
        std::this_thread::sleep_for(kBeforeClick);
        return s.click(1, 1);
      });
      if (failed) return tool_error_output(fmt::format("点击失败：{}", *failed));
      reports.push_back(fmt::format("已点击 ({}, {})", px, py));
      // Lets the clicked control react before text or keys are sent to it.
      wait_unless_stopped(ctx, kClickSettle);
    }
  }

  if (!text.empty()) {
    const auto failed = input_step(ctx, [&](DesktopSession& s) { return s.paste_text(text); });
    if (failed) return tool_error_output(fmt::format("输入失败：{}", *failed));
    reports.push_back(fmt::format("已输入 {} 个字", char_count(text)));
  }

  if (!keys.empty()) {
    // Parsed before any job starts, so a malformed key string sends no keys at all, though the
    // steps before it have taken effect.
    auto strokes = platform::parse_send_keys(keys);
    if (!strokes) return tool_error_output(fmt::format("按键失败：{}", strokes.error()));
    const auto failed = input_step(ctx, [&](DesktopSession& s) { return s.send_keys(*strokes); });
    if (failed) return tool_error_output(fmt::format("按键失败：{}", *failed));
    reports.push_back(fmt::format("已按键 {}", keys));
  }

  // Runs before the screenshot so that the picture shows the outcome of the steps. The default
  // applies even when no step was given; 0 skips it.
  if (wait_ms > 0) {
    // Capped while still unsigned: 90000 becomes 60000, and a huge value cannot turn negative in
    // the cast below.
    const uint64_t capped = std::min<uint64_t>(wait_ms, std::chrono::milliseconds(kUiActionMaxWait).count());
    wait_unless_stopped(ctx, std::chrono::milliseconds(static_cast<int64_t>(capped)));
  }

  std::string answer;
  for (const auto& report : reports) {
    if (!answer.empty()) answer += "；";
    answer += report;
  }

  std::optional<ImageAttachment> image;
  if (shot) {
    const fs::path path = ctx.workdir / ".velmo_tmp" / fmt::format("ui-{}.png", unix_ms());
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);  // a failure shows in the capture's own failure
    // A failed screenshot is only noted in the answer, not returned as an error, because the
    // actions before it have already been done.
    if (auto done = capture_to_png(ctx, region, max_width, path); !done) {
      answer += fmt::format("；截图失败：{}", done.error());
    } else {
      answer += fmt::format("；截图：{}", path.string());
      image = attach_image_file(path);
    }
  }

  // Reached only with the screenshot off and no window, find, text or keys given; a wait alone
  // leaves no report.
  if (trim_ws(answer).empty()) answer = "完成（没有指定任何动作）";
  ToolOutcome outcome = tool_text_output(std::move(answer));
  if (image) outcome.images.push_back(std::move(*image));
  return outcome;
}

}  // namespace velmo
