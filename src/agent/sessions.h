#pragma once
// The agent session commands' bodies: start, send, interrupt, stop, status, and the helpers they use.
// None waits for a turn: they queue work on the session's channel or flip its stop flag.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session_task.h"
#include "protocol/message.h"

namespace velmo {

// Opens a session from the saved settings and starts its thread; answers the new key.
[[nodiscard]] std::expected<std::string, std::string> start_agent_session(AgentHost& host);
// Checks the pictures (data URLs), then queues the message for the session.
[[nodiscard]] std::expected<void, std::string> send_agent_message(AgentHost& host, const std::string& key, const std::string& text,
                                                                  const std::vector<std::string>& images);
// Stops the work under way; the session stays.
[[nodiscard]] std::expected<void, std::string> interrupt_agent_session(AgentHost& host, const std::string& key);
// Ends the session: its entry goes, its channel closes, its approvals are cancelled, its MCP servers
// are shut down in the background. Never fails.
void stop_agent_session(AgentHost& host, const std::string& key);
// {"key", "log_path", "uptime_ms"} of a registered session, or none.
[[nodiscard]] std::expected<std::optional<OrderedJson>, std::string> agent_session_status(AgentHost& host, const std::string& key);

// The picture of a data URL, or the Chinese text naming what is wrong with picture n (from 1).
[[nodiscard]] std::expected<InputImage, std::string> parse_data_url_image(std::string_view url, size_t n);

// "a{unix ms}", moved on by one until neither `agents` nor the logs hold it.
std::string new_session_key(const AgentMap& agents, int64_t now_ms);

// Puts the session's handle under its key (the caller holds `agents`) and gives it a fresh set of
// remembered approvals.
void enter_agent_handle(AgentHost& host, AgentMap& agents, const std::string& key,
                        const std::filesystem::path& log_path, MonoInstant started,
                        std::shared_ptr<InputSender> input, std::shared_ptr<std::atomic<bool>> stop);

// Removes the session's waiting approvals (their waiters see the question closed).
void cancel_session_approvals(AgentHost& host, const std::string& key);

// Records the current user as the session's owner in the owner index.
void register_session_owner(const std::string& key);

// The answer of `checkpoint_list`: the session's checkpoint records, [] for an invalid key.
OrderedJson list_session_checkpoints(const std::string& key);

}  // namespace velmo
