#pragma once
// The terminal: at most one CLI running interactively in a pseudo terminal, held in the `pty` slot.
// Its output goes to the windows as "pty-data" (base64 chunks of up to 8192 bytes) and, when it ends,
// one "pty-exit".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/sessions.h"
#include "platform/child_process.h"

namespace velmo {

inline constexpr std::size_t kPtyReadBytes = 8192;
inline constexpr std::size_t kPtyInputQueueMax = 1u << 20;
inline constexpr unsigned short kPtyCols = 80;
inline constexpr unsigned short kPtyRows = 24;

// The variables the terminal's CLI gets on top of this process's environment, in order: the suite
// file's "environment" member ("system" then "user"; USERNAME of "system" skipped; the user's PATH
// appended to the one before it with ":"), the managed variables, the two switches, the suite
// environment, and TERM=xterm-256color when nothing set TERM.
platform::EnvPairs terminal_env(const std::optional<std::filesystem::path>& suite_file, bool managed,
                                const CliSettings& settings, const std::filesystem::path& claude_home,
                                const platform::EnvPairs& suite_env);

// `pty_spawn`: stops a running terminal (its end runs through end_later), then starts a new one.
[[nodiscard]] std::expected<void, std::string> pty_spawn(CliHost& host, const CliOptions& options);
// `pty_write`: the bytes go to the terminal's input; nothing without a terminal. Never fails.
void pty_write(CliHost& host, const std::string& data);
// `pty_resize`.
[[nodiscard]] std::expected<void, std::string> pty_resize(CliHost& host, uint16_t cols, uint16_t rows);
// Ends the terminal, if any: its whole job is ended and reaped before this returns. Never fails.
void kill_pty_session(CliHost& host);
// `pty_kill`: the terminal leaves its slot at once; its end runs through end_later. Never fails.
void pty_kill(CliHost& host);

}  // namespace velmo
