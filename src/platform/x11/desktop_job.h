#pragma once
// Desktop actions over X11. Each action runs as a desktop job: on a worker thread with a display
// connection of its own, under a time-out and the caller's stop flag. When either ends the job
// first, the connection is shut (so a blocked X call returns) and the worker is joined before the
// call returns. X errors never end the process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/x11/send_keys.h"

namespace velmo::platform {

inline constexpr std::chrono::seconds kDesktopInputTimeout{15};
inline constexpr std::chrono::seconds kDesktopRecognitionTimeout{60};

// A rectangle in desktop coordinates: (0,0) is the top-left corner of the primary monitor, other
// monitors may lie at negative positions.
struct DesktopRect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
};

// Pixels as RGB triples, row by row.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// A top-level window: its handle, title and outer rectangle in desktop coordinates.
struct DesktopWindow {
  uint64_t handle = 0;
  std::string title;
  DesktopRect rect;
};

// The connection a desktop job works with; only valid inside the job's action.
class DesktopSession {
 public:
  virtual ~DesktopSession() = default;
  // The primary monitor (RandR primary, else the first monitor, else the whole root) in root
  // coordinates.
  virtual DesktopRect primary_monitor() = 0;
  // Captures a rectangle (desktop coordinates), or the primary monitor when there is none. Parts
  // of the rectangle off the screen are black. A side above 32767 fails.
  virtual std::expected<RgbImage, std::string> capture(const std::optional<DesktopRect>& region) = 0;
  // True once the caller has given up on the job (time-out or stop); long work checks it.
  virtual bool cancelled() const = 0;

  // Input. Each is checked: the pointer is read back, events must be taken without an X error.
  // Every key pressed is released again, also when a later one fails.
  virtual std::expected<void, std::string> move_pointer(int64_t x, int64_t y) = 0;
  // Button 1 (left) or 3 (right), clicked `times` times at the pointer.
  virtual std::expected<void, std::string> click(unsigned button, int times) = 0;
  // One wheel click per 120 units (rounded, at least one): away from the user for positive amounts.
  virtual std::expected<void, std::string> scroll(int32_t amount) = 0;
  virtual std::expected<void, std::string> send_keys(const std::vector<KeyStroke>& strokes) = 0;
  // Types the text as one paste (Ctrl+V) at the keyboard focus, then gives the clipboard back what
  // it held before. Fails when no program fetched the pasted text.
  virtual std::expected<void, std::string> paste_text(const std::string& text) = 0;
  // The visible top-level windows with a title that is not blank, in stacking order.
  virtual std::expected<std::vector<DesktopWindow>, std::string> list_windows() = 0;

  // Windows. A handle must name a window; a title picks the first top-level window, shown or not,
  // whose title is like "*{title}*". Nothing when no title matches.
  virtual std::expected<std::optional<uint64_t>, std::string> find_window(uint64_t handle, std::string_view title) = 0;
  enum class WindowOp { focus, minimize, maximize, restore };
  // Each waits up to a second for the window manager to show the new state, else fails.
  virtual std::expected<void, std::string> change_window(uint64_t window, WindowOp op) = 0;
  // Moves and sizes the window so that its outer rectangle is `outer` (desktop coordinates).
  virtual std::expected<void, std::string> move_window(uint64_t window, DesktopRect outer) = 0;
};

// Whether a title matches a pattern with "*" (any run), "?" (one character) and "[set]" (a-z ranges,
// "!" negating); characters compare case-folded; a "[" without its "]" is itself.
bool title_like(std::string_view title, std::string_view pattern);

using DesktopAction = std::function<std::expected<std::string, std::string>(DesktopSession&)>;

// Runs the action as a desktop job. Failures: "连不上 X 显示（DISPLAY={}）", "超过 {} 秒没完成，已放弃"
// (the time-out in whole seconds), "已停止", or the action's own failure text.
// "超过 {} 秒没完成，已放弃" with the time-out in whole seconds, rounded up.
std::string desktop_timeout_text(std::chrono::milliseconds timeout);

[[nodiscard]] std::expected<std::string, std::string> run_desktop_job(const DesktopAction& action,
                                                                      std::chrono::milliseconds timeout,
                                                                      const std::atomic<bool>* stop);

// Scales the picture down to `max_width` keeping its proportions (height rounded half to even),
// averaging the source pixels each target pixel covers; narrower pictures are returned unchanged.
RgbImage scale_to_width(const RgbImage& image, int64_t max_width);

// Writes the picture as a PNG file. Failure: the system's text.
[[nodiscard]] std::expected<void, std::string> write_png(const std::filesystem::path& path, const RgbImage& image);

}  // namespace velmo::platform
