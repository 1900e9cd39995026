#pragma once
// The two readers of a CLI child's output. The standard-output reader turns each line into a
// "session-event" and a line of the session log, and when the output ends it ends the session and
// reports "session-exit"; the standard-error reader turns each line into a "session-stderr" and a
// line of the standard-error log.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/registry.h"
#include "core/clock.h"
#include "protocol/event_bus.h"
#include "protocol/message.h"

namespace velmo {

inline constexpr std::size_t kPumpReadBytes = 8192;
// Whichever of the output's end and the leader's exit comes first, the other gets this long; then
// the whole job is ended.
inline constexpr std::chrono::milliseconds kCliExitGrace{2000};
// Nesting accepted in a line of the CLI.
inline constexpr std::size_t kCliLineMaxDepth = 128;

// The JSON value of the whole text (white space may follow it), or the reader's fault.
[[nodiscard]] std::expected<Json, std::string> parse_json_value(std::string_view text);

// Cuts a byte stream into lines: at each line feed, which is removed with a carriage return before
// it. Lines have no length limit. Bytes that are not UTF-8 become U+FFFD.
class LineSplitter {
 public:
  // Calls `on_line` for every line completed by `bytes`.
  void feed(std::string_view bytes, const std::function<void(std::string)>& on_line);
  // The last line when the stream ended without a line feed after it.
  std::optional<std::string> finish();

 private:
  std::string pending_;
};

// Reads `fd` until its end, calling `on_line` for every line that holds more than white space.
// `tick` runs at least every 100 ms while the stream is quiet (and after each read); `on_line`
// answering false stops the reading. Closes nothing.
void read_lines(int fd, const std::function<bool(std::string)>& on_line, const std::function<void()>& tick);

// The "session-event" payload, members in order.
std::string session_event_payload(std::string_view key, uint64_t seq, std::string_view kind, std::string_view sub,
                                  int64_t t_ms, const Json& raw);

// The end of a session whose output ended: whether its entry was still listed (then taken out).
using TakeSessionEntry = std::function<std::optional<CliSession>()>;

struct StdoutPump {
  EventBus* bus = nullptr;
  std::filesystem::path log_path;
  std::string key;
  MonoInstant started{};
  int fd = -1;  // owned: closed at the end
  std::shared_ptr<CliChild> child;
  TakeSessionEntry take_entry;
  std::chrono::milliseconds grace = kCliExitGrace;
};
void pump_session_stdout(StdoutPump pump);

struct StderrPump {
  EventBus* bus = nullptr;
  std::filesystem::path log_path;
  std::string key;
  int fd = -1;  // owned: closed at the end
  std::optional<std::string> first_line;  // sent as the first "session-stderr" (not logged)
};
void pump_session_stderr(StderrPump pump);

// "session-{key}.stderr.log" beside the session log.
std::filesystem::path stderr_log_path(const std::filesystem::path& session_log);

// Reader threads still running (for an orderly end of tests and of the process).
std::size_t running_cli_readers();
// Waits until no reader runs, at most `limit`; whether none runs.
bool wait_cli_readers_idle(std::chrono::milliseconds limit);
// Starts `body` on a detached thread counted by running_cli_readers; false when no thread could start.
bool start_cli_reader(std::function<void()> body);

}  // namespace velmo
