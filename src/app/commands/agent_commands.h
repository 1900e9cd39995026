#pragma once
// The agent session commands of the window, each as a typed function that takes the application and
// its already-extracted arguments. The dispatcher's rows:
//
// | command          | keys (in extraction order, type)                                 | answer                        | runs |
// |------------------|------------------------------------------------------------------|-------------------------------|------|
// | agent_approve    | "id" (text), "allow", "remember" (boolean), "tool", "key" (text) | null                          | now  |
// | agent_start      | —                                                                | the new session key (text)    | now  |
// | agent_send       | "key" (text), "text" (text), "images" (optional list of texts)   | null                          | now  |
// | agent_interrupt  | "key" (text)                                                     | null                          | now  |
// | agent_stop       | "key" (text)                                                     | null                          | now  |
// | agent_status     | "key" (text)                                                     | AgentStatus object, or null   | now  |
// | checkpoint_list  | "key" (text)                                                     | array of Checkpoint records   | task |
//
// None of them waits for a turn: the work runs on the session's own thread. `agent_start` reads
// "config.json" and starts the session thread; `agent_stop` hands the MCP shutdown to the task pool.
// A missing "images" or a null one means no pictures. Failures are the Chinese texts to show as they are.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent/session_task.h"
#include "protocol/message.h"

namespace velmo {

struct App;

// The agent engine's view of the application: its state's maps, its events, its task pool and the
// process-wide session threads. Made on first use, kept as long as the process.
AgentHost& agent_host(App& app);

// `agent_start`.
[[nodiscard]] std::expected<Json, std::string> agent_start_command(App& app);
// `agent_send`.
[[nodiscard]] std::expected<Json, std::string> agent_send_command(App& app, const std::string& key, const std::string& text,
                                                                  const std::optional<std::vector<std::string>>& images);
// `agent_interrupt`.
[[nodiscard]] std::expected<Json, std::string> agent_interrupt_command(App& app, const std::string& key);
// `agent_stop`: never fails.
[[nodiscard]] std::expected<Json, std::string> agent_stop_command(App& app, const std::string& key);
// `agent_approve`: answers the question `id` of the session `key` and remembers the approval when
// asked to. Never fails; an unknown id, or one of another session, changes nothing. Runs on the
// window's thread: it judges no command (the key comes from the assessment stored with the question).
[[nodiscard]] std::expected<Json, std::string> agent_approve_command(App& app, const std::string& key, const std::string& id,
                                                                     bool allow, bool remember, const std::string& tool);
// `agent_status`: {"key", "log_path", "uptime_ms"} in that order, or null.
[[nodiscard]] std::expected<OrderedJson, std::string> agent_status_command(App& app, const std::string& key);
// `checkpoint_list`: never fails.
[[nodiscard]] std::expected<OrderedJson, std::string> checkpoint_list_command(const std::string& key);

}  // namespace velmo
