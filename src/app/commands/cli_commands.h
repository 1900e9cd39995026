#pragma once
// The coding-CLI session and terminal commands of the window. All run "now": none waits for the
// child. Sends and terminal writes are queued; a stop (and a start's stop of the running terminal)
// takes the session out at once and hands its job's end, which waits until every process of the
// job is gone, to the task pool.
//
// | command        | keys (type)                    | answer                                      |
// |----------------|--------------------------------|---------------------------------------------|
// | session_start  | —                              | the new session key (text)                  |
// | session_send   | "key", "text" (text)           | null                                        |
// | session_stop   | "key" (text)                   | null, always                                |
// | session_status | "key" (text)                   | {"key", "log_path", "uptime_ms"} or null    |
// | pty_spawn      | —                              | null                                        |
// | pty_write      | "data" (text)                  | null, always                                |
// | pty_resize     | "cols", "rows" (u16)           | null                                        |
// | pty_kill       | —                              | null, always                                |
#include <cstdint>
#include <expected>
#include <string>

#include "protocol/message.h"

namespace velmo {

struct App;
struct CliHost;

// The CLI subsystem's view of the application: its state's slots and its events. Made on first
// use, kept as long as the process (the readers of a session may outlive a command).
CliHost& cli_host(App& app);

[[nodiscard]] std::expected<Json, std::string> session_start_command(App& app);
[[nodiscard]] std::expected<Json, std::string> session_send_command(App& app, const std::string& key, const std::string& text);
[[nodiscard]] std::expected<Json, std::string> session_stop_command(App& app, const std::string& key);
[[nodiscard]] std::expected<OrderedJson, std::string> session_status_command(App& app, const std::string& key);
[[nodiscard]] std::expected<Json, std::string> pty_spawn_command(App& app);
[[nodiscard]] std::expected<Json, std::string> pty_write_command(App& app, const std::string& data);
[[nodiscard]] std::expected<Json, std::string> pty_resize_command(App& app, uint16_t cols, uint16_t rows);
[[nodiscard]] std::expected<Json, std::string> pty_kill_command(App& app);

}  // namespace velmo
