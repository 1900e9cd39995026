#pragma once
// The JSON-RPC channel to one MCP server: one compact JSON value per line on the server's standard
// input and output, free text on its standard error.
//
// Three threads serve a channel: a writer that owns the server's input and writes whole lines handed
// to it, a reader of standard output that delivers replies, answers the server's own requests and
// logs its notifications, and a reader of standard error that logs its lines (at a bounded rate) and
// keeps the last 20.
// Callers never hold a lock while they wait: a request hands its line to the writer and waits on its
// own reply slot, watching the caller's stop flag.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velmo {

// Receives one whole console line, line feed included. Env values and arguments never reach it.
using McpLog = std::function<void(std::string_view line)>;
// Writes to the application's standard output.
McpLog console_mcp_log();

inline constexpr std::chrono::milliseconds kMcpStopTick{100};
// A standard-error line is kept (logged, tailed) up to this many bytes; the rest is dropped.
inline constexpr size_t kMcpStderrLineCap = 8u << 10;
// A standard-output line longer than this is read to its end and dropped as non-JSON.
inline constexpr size_t kMcpStdoutLineCap = 64u << 20;
// Replies to the server's own requests waiting for the writer, in bytes; more are dropped.
inline constexpr size_t kMcpQueuedReplyCap = 1u << 20;
inline constexpr size_t kMcpStderrTailLines = 20;
// Standard-error lines reach the log at a bounded rate: each line costs its bytes plus
// kMcpStderrLineCost from a budget of at most kMcpStderrLogBurst bytes that refills by
// kMcpStderrLogBytesPerSecond. Lines past the budget are counted (still tailed), and the count is
// logged once a line passes again, the server has been quiet for kMcpStderrQuiet, or the output ends.
inline constexpr size_t kMcpStderrLogBurst = 64u << 10;
inline constexpr size_t kMcpStderrLogBytesPerSecond = 16u << 10;
inline constexpr size_t kMcpStderrLineCost = 64;
inline constexpr std::chrono::milliseconds kMcpStderrQuiet{1000};
// Characters of a non-JSON line shown in its log line.
inline constexpr size_t kMcpShownLineChars = 200;

inline constexpr std::string_view kMcpClientName = "velmo";
inline constexpr std::string_view kMcpChannelClosed = "MCP 服务已经退出了";
inline constexpr std::string_view kMcpStopped = "已停止";

class McpChannel {
 public:
  // Takes ownership of the three descriptors (the write end of the server's input, the read ends of
  // its output and error) and starts the three threads. `name` tags every log line.
  McpChannel(std::string name, int in_fd, int out_fd, int err_fd, McpLog log);
  McpChannel(const McpChannel&) = delete;
  McpChannel& operator=(const McpChannel&) = delete;
  // Ends the threads (a line being written is abandoned), closes the descriptors; requests still
  // waiting fail with "连接断了".
  ~McpChannel();

  const std::string& name() const;

  // Sends a request and waits for its reply: the "result" value, or the failure text. The time-out
  // runs from the hand-over to the writer; a raised `stop` ends the wait within kMcpStopTick. A reply
  // that cannot be read fails its request at once: the request its own "id" names, or, with no id
  // readable there, the request waiting when it is the only one.
  std::expected<Json, std::string> request(std::string_view method, Json params, std::chrono::milliseconds timeout,
                                           const std::atomic<bool>* stop = nullptr);
  // Writes one message (a notification) and waits at most `wait` for the write.
  std::expected<void, std::string> write_message(const Json& message, std::chrono::milliseconds wait);

  // "MCP 服务「{name}」：{message}", followed by the last standard-error lines when there are any.
  std::string failure_text(std::string_view message) const;
  std::vector<std::string> stderr_tail() const;
  // Whether the standard-output reader has ended (requests then fail at once).
  bool closed() const;
  // Waits until nothing is queued for or being written by the writer, at most `wait`.
  void wait_writes_done(std::chrono::milliseconds wait) const;
  // The id the next request will take.
  uint64_t next_id() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The failure text of a JSON-RPC "error" member.
std::string mcp_error_text(const Json& error);

}  // namespace velmo
