#pragma once
// Coding-CLI sessions: one child of the external CLI per conversation, speaking stream-json on its
// standard streams, listed in `sessions` under its key. The commands' bodies take the state they
// work on and the installation's facts (where the CLI lies, whether this build carries it, the
// clock, the grace of a child's end) as parameters.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/registry.h"
#include "cli/stream_pump.h"
#include "core/guarded.h"
#include "platform/child_process.h"
#include "protocol/event_bus.h"
#include "protocol/message.h"

namespace velmo {

inline constexpr const char* kCliLockBroken = "会话状态锁已损坏，请重启客户端";
inline constexpr const char* kCliNativeEnvVar = "VELMO_CLAUDE_NATIVE_ENV";
inline constexpr const char* kCliMissingText = "找不到内置 CLI（claude）。请重新安装客户端，或联系开发者重新构建安装包";

using CliSessionMap = std::map<std::string, CliSession>;

// What the CLI commands work on.
struct CliHost {
  Guarded<CliSessionMap>& sessions;
  Guarded<std::optional<PtySession>>& pty;
  EventBus& bus;
  // Runs the end of a job that a command took out of its slot: the end waits until every process of
  // the job is gone, seconds for thousands of them, and the commands answer without waiting for it.
  // Empty: the end runs on the command's own thread.
  std::function<void(std::function<void()>)> background = {};
};

// Hands `end` to the host's background, or runs it when there is none.
void end_later(CliHost& host, std::function<void()> end);
// The same for an end that ends `child`'s job: the job gets its kill order at once, so its processes
// die even while every background thread is busy; `end` then waits for them.
void end_later(CliHost& host, const std::shared_ptr<CliChild>& child, std::function<void()> end);

// The installation's facts.
struct CliOptions {
  std::optional<std::filesystem::path> cli_dir;  // where the CLI is looked for; unset: beside the executable
  bool cli_present = false;                      // whether this build carries the CLI
  std::function<int64_t()> clock;                // wall-clock milliseconds for keys; unset: the system's
  std::chrono::milliseconds grace = kCliExitGrace;
};
// The running installation's: the executable's folder and `cli_exe_present`.
CliOptions installed_cli_options();

// True unless VELMO_CLAUDE_NATIVE_ENV is exactly "1".
bool use_managed_cli_env();
// "启动 claude 失败：{error}（CLI 路径：{path}）".
std::string cli_spawn_error_text(const std::filesystem::path& cli, std::string_view error);
// Sets CLAUDE_CONFIG_DIR of the command to `folder`.
void set_cli_config_dir(platform::ChildCommand& command, const std::filesystem::path& folder);

// Loads the saved settings: the settings, or the text to answer.
struct CliSettings {
  std::string base_url;
  std::string api_key;
  std::string model;
};
[[nodiscard]] std::expected<CliSettings, std::string> load_cli_settings();

// The line sent for a user message: compact JSON of {"message":{"content":[{"text","type"}],"role"},"type"}
// and a line feed.
std::string user_message_line(std::string_view text);
// The decimal wall-clock milliseconds, moved on by one until neither `sessions` nor any log bucket
// holds the key.
std::string choose_cli_session_key(const CliSessionMap& sessions, int64_t now_ms);

// `session_start`: the new key.
[[nodiscard]] std::expected<std::string, std::string> session_start(CliHost& host, const CliOptions& options);
// `session_send`.
[[nodiscard]] std::expected<void, std::string> session_send(CliHost& host, const std::string& key, const std::string& text);
// `session_stop`: never fails. The session leaves `sessions` at once; its stop runs through end_later.
void session_stop(CliHost& host, const std::string& key);
// `session_status`: {"key", "log_path", "uptime_ms"} or nothing.
[[nodiscard]] std::expected<std::optional<OrderedJson>, std::string> session_status(CliHost& host, const std::string& key);

// Writes "[session] 停止 {key}（{reason}）", ends the child's job and waits for it, releases the record.
void stop_cli_session(CliSession session, std::string_view reason);
// The shutdown's part: takes every session out (a broken lock leaves them) and stops each with
// "窗口关闭".
void stop_all_cli_sessions(CliHost& host);

}  // namespace velmo
