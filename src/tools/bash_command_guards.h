#pragma once
// The row of guards a command passes after the command policy and before the bash tool starts it.
// Each recognises a habit the model should not act out through the shell (editing or reading whole
// files, scanning huge folders without a depth limit, repeating a command, downloading from hosts
// this machine cannot reach, touching pictures nobody asked to change, generating pictures before the
// user said what he wants) and answers with a text that starts "没执行" or "**没执行**".
//
// The bash tool asks them in this order: shell file edit, image-generation command, unbounded scan,
// image processing, shell file read, repeated command, download.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_context.h"
#include "protocol/tool_outcome.h"

namespace velmo {

// ---- Shell file edit ----
extern const std::string_view kShellFileEditText;
// kShellFileEditText when the command edits a file through sed -i, perl -i, tee, cat > (other than a
// .log or .txt target) or inline Python that writes. Answered as an error.
std::optional<std::string> detect_shell_file_edit(std::string_view command);

// ---- Image-generation command ----
// Outside image-generation tools the model may call through the shell.
inline constexpr std::array<std::string_view, 3> IMAGE_TOOL_WORDS = {"xyq_limit_free", "generate-image", "pippit-tool-cli"};
extern const std::string_view kImageAlreadyMadeText;
extern const std::string_view kImageStyleQuestionText;
// The ASCII-lower-cased command names one of IMAGE_TOOL_WORDS.
bool uses_image_tool(std::string_view command);
// The image-generation guard over the session's state: one generation per turn (shared with the
// image tool through `image_turn`, which is marked before the consent check, so a second attempt
// in the same turn is refused even when the first was turned back), and none before the user's
// latest message agrees or names a style. Nothing when the command is not an image generation or
// may go on.
std::optional<ToolOutcome> check_image_generation_command(std::string_view command, SessionToolState& state);

// ---- Unbounded scan ----
extern const std::string_view kUnboundedScanText;
// find without -maxdepth, or ls -R, over a folder too big to walk: the data root (given, or the
// chosen one), the users' folders ("/home", "c:/users"), the home folder (~, $HOME, ${HOME}), the
// whole drive D or the root of the file system.
bool detect_unbounded_scan(std::string_view command);
bool detect_unbounded_scan(std::string_view command, std::string_view data_root);

// ---- Image processing nobody asked for ----
extern const std::string_view kImageProcessingQuestionText;
// Python picture libraries in the command (PIL, cv2, rembg, ...). The bash tool asks
// kImageProcessingQuestionText when this holds and no consent to image editing is on record.
bool uses_python_image_processing(std::string_view command);

// ---- Shell file read ----
extern const std::string_view kShellFileReadText;
// kShellFileReadText when the first simple command reads a whole file (cat/type/more/gc of a path,
// head/tail of a path, sed -n over a path, inline Python that opens and reads).
std::optional<std::string> detect_shell_file_read(std::string_view command);

// ---- Repeated command ----
inline constexpr std::chrono::seconds REPEAT_WINDOW{600};
inline constexpr uint32_t kRepeatLimit = 5;

// Counts runs of each command (trimmed, compared exactly) within a window of REPEAT_WINDOW from its
// first run; the fifth and every later run inside the window is refused (refused runs count too).
class RepeatTable {
 public:
  using Clock = std::chrono::steady_clock;
  std::optional<std::string> check(std::string_view command, Clock::time_point now);

 private:
  struct Entry {
    uint32_t count = 0;
    Clock::time_point window_start;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};
// The process-wide table, shared by all sessions.
RepeatTable& repeat_table();
// repeat_table().check(command, now).
std::optional<std::string> check_repeat_command(std::string_view command);

// ---- Download from an unreachable host ----
// The blocked host (one of BLOCKED_DOWNLOAD_HOSTS) that curl, wget, iwr or Invoke-WebRequest would
// read from; nothing when the command saves to a file (-o, --output, -OutFile) or names no such host.
std::optional<std::string_view> detect_download_command(std::string_view command);
// The refusal for a blocked host.
std::string download_refusal_text(std::string_view host);

// ---- Default time-out ----
inline constexpr uint32_t kInstallBuildTimeoutMs = 300000;
inline constexpr uint32_t kDefaultCommandTimeoutMs = 120000;
// kInstallBuildTimeoutMs when a token (a run of ASCII letters and digits) of the command names a
// package manager, build tool or test runner; else kDefaultCommandTimeoutMs.
uint32_t is_install_or_build_command(std::string_view command);

// ---- The user's word ----
// The user agreed ("好", "可以", "继续", ... without "不行", "别", ...), picked an offered option, or
// named a picture style.
bool classify_user_consent(std::string_view message);

}  // namespace velmo
