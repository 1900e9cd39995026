#pragma once
// The desktop shell: one window with a web view, the page's command channel, events to the page,
// the custom scheme velmo:// and the window hooks. This header carries no toolkit types, so the
// application, its dispatcher and their tests use it without a display; only gtk_shell.cpp
// includes GTK and WebKit.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::desktop {

// ---- answers ---------------------------------------------------------------------------------

// A command's answer: the JSON text of its success value, or its error text.
using AnswerResult = std::expected<std::string, std::string>;

// The one-shot answer channel of one command call. Copies share one state: whichever copy answers
// first delivers, every later answer is refused, and when the last copy goes without an answer the
// `dropped` result is delivered instead, so the page is never left waiting. Thread-safe.
class Responder {
 public:
  using Deliver = std::function<void(AnswerResult)>;
  Responder() = default;
  Responder(Deliver deliver, std::string dropped_text);

  // True when this call delivered the answer.
  bool answer(AnswerResult result) const;
  bool ok(std::string json_text) const { return answer(std::move(json_text)); }
  bool fail(std::string text) const { return answer(std::unexpected(std::move(text))); }
  bool answered() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- command calls ---------------------------------------------------------------------------

// One call from the page, as the shell delivers it to the command hook (on the main thread).
struct CommandCall {
  std::string command;   // byte for byte as the page sent it
  bool bytes = false;    // the page sent a byte buffer instead of a JSON value
  std::string payload;   // JSON text of the arguments ("null" when none), or the raw bytes
  Responder responder;
};

// "Command {} not found": the shell's answer when the command hook did not take a call.
std::string command_not_found_text(std::string_view command);

// Hands a call to the command hook; when the hook does not take it (or there is none), answers
// command_not_found_text. Returns whether the hook took it.
bool hand_to_hook(const std::function<bool(CommandCall)>& hook, CommandCall call);

// ---- served content --------------------------------------------------------------------------

struct SchemeRequest {
  std::string uri;   // the whole URI
  std::string host;  // e.g. "velmopreview.localhost"
  std::string path;  // with its leading "/", without query
  std::string query; // without "?"
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;  // the request's, as sent
};

struct SchemeResponse {
  int status = 200;
  std::string mime = "application/octet-stream";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A body too large to hold: `body` is its first piece and `more` gives the rest, piece by piece,
  // "" at the end; an error cuts the answer short. `more_bytes` is how many bytes `more` gives in all.
  // It is called on a thread of its own, never on the main loop.
  std::function<std::expected<std::string, std::string>()> more;
  uint64_t more_bytes = 0;
};

// Serves one request of a host of the custom scheme; `respond` may be called once from any thread.
// `path` is the raw request path, still percent-encoded.
using SchemeHandler = std::function<void(SchemeRequest request, std::function<void(SchemeResponse)> respond)>;

inline constexpr const char* kScheme = "velmo";
inline constexpr const char* kAppHost = "app.localhost";
inline constexpr const char* kPreviewHost = "velmopreview.localhost";
// "velmo://app.localhost": the one origin whose pages may call commands.
std::string app_origin();

// ---- permissions -----------------------------------------------------------------------------

// What a page asks the web view for. Microphone and camera come as one request that may ask both.
struct PermissionAsk {
  enum class Kind { user_media, other } kind = Kind::other;
  bool audio = false;
  bool video = false;
  bool display = false;
};

// Voice input needs the microphone; nothing else is granted. Audio capture (and only audio) is
// granted when the view shows a page of the application's origin. Frames of other origins, the
// sandboxed previews included, never reach this: microphone use is limited to the page's own
// origin by the web view's permissions policy.
bool grant_permission(const PermissionAsk& ask, std::string_view page_uri);

// ---- the window ------------------------------------------------------------------------------

struct WindowConfig {
  std::string label = "main";
  std::string title = "Velmo";
  int width = 1280;
  int height = 840;
  int min_width = 960;
  int min_height = 640;
  bool resizable = true;
  bool center = true;
  std::string start_path = "index.html";  // loaded from the app host
};

enum class WindowEvent { close_requested, destroyed, focused, unfocused, moved, resized };

// The desktop's own facilities the page may ask for besides commands, named "plugin|command".
inline constexpr std::string_view kFacilityVersion = "app|version";
inline constexpr std::string_view kFacilityTitle = "window|set_title";
inline constexpr std::string_view kFacilityTheme = "window|set_theme";
inline constexpr std::string_view kFacilityUpdaterCheck = "updater|check";

// The answer of a facility that finishes later: JSON text, or the error text the page sees.
using FacilityAnswer = std::function<void(std::expected<std::string, std::string>)>;

// Everything the shell needs to open its window; built once at start-up.
struct DesktopConfig {
  std::string app_id = "com.velmo.desktop";
  std::string app_version;  // what the page's appVersion() answers
  WindowConfig window;
  // Host app.localhost: the page and its files, with the headers of each answer (the
  // Content-Security-Policy included). Called on the main thread. Without one it answers 404.
  SchemeHandler app_pages;
  SchemeHandler preview;  // host velmopreview.localhost; without one it answers 404
  // Whether the page of the window `label` may use a facility (kFacility*); none: nothing allowed.
  std::function<bool(std::string_view facility, std::string_view label)> allow_facility;
  // "updater|check": called on the main thread with the page's argument as JSON text ({timeoutMs});
  // answers null or the offered release, from any thread, exactly once. None: the facility is refused.
  std::function<void(std::string args_json, FacilityAnswer answer)> updater_check;
  // The window's icon as PNG bytes; none: the toolkit's default.
  std::shared_ptr<const std::string> icon_png;
  // The web view's data folder; nothing means the web view's own default folder.
  std::optional<std::filesystem::path> webview_data_dir;
};

class Shell;

struct DesktopHooks {
  // Once, on the main thread, when the window exists, before the loop serves anything of the page.
  std::function<void(Shell&)> setup;
  // Every accepted call from the page, on the main thread. False: not handled; the shell answers
  // command_not_found_text.
  std::function<bool(CommandCall)> command;
  // Every window event, on the main thread. A close request always proceeds.
  std::function<void(Shell&, std::string_view label, WindowEvent)> window_event;
};

// What the application sees of the running shell.
class Shell {
 public:
  virtual ~Shell() = default;
  // Queues a named event for the page; any thread. Events and answers reach the page in the order
  // they were queued. `payload_json` must be JSON text.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Runs `fn` on the main loop after everything queued before it; any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Main thread only.
  virtual bool has_window(std::string_view label) const = 0;
  virtual bool set_title(std::string_view label, const std::string& title) = 0;
  // Un-minimises, shows and focuses the window, each step tried even when one fails.
  virtual void present(std::string_view label) = 0;
  // Ends the event loop; run() then returns `code`. Any thread.
  virtual void exit(int code) = 0;
};

// The shell on GTK 3 + WebKitGTK, built and ready to run.
class DesktopApp : public Shell {
 public:
  // Runs the event loop until the last window is gone or exit() is called; returns the exit code.
  virtual int run() = 0;
};

// Builds the toolkit, the window and its web view. Fails with the toolkit's description (for
// example when there is no display). Call on the main thread, once per process.
[[nodiscard]] std::expected<std::unique_ptr<DesktopApp>, std::string> build_desktop_app(DesktopConfig config, DesktopHooks hooks);

// A modal error box with one OK button and no owner window; without a display the text goes to
// standard error. Main thread.
void show_error_box(const std::string& title, const std::string& text);

}  // namespace velmo::desktop
