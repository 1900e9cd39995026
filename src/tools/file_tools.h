#pragma once
// The file tools of the agent: read, write, edit, glob and grep.
#include <filesystem>
#include <optional>

#include "core/fs.h"

#include "protocol/message.h"
#include "tools/file_turns.h"
#include "tools/tool_context.h"
#include "protocol/tool_outcome.h"

namespace velmo {

struct WalkOptions;

inline constexpr size_t kReadDefaultLines = 2000;
inline constexpr size_t kReadMaxLines = 5000;
// A long tool result is shortened to its head and tail before the model sees it, so read keeps no
// more than this of one line (a longer line is read through and cut, with a note) nor of the start
// and of the end of its window (the lines between are left out).
inline constexpr size_t kReadLineKeepBytes = 128 * 1024;
inline constexpr size_t kReadWindowKeepBytes = 256 * 1024;
// The largest file edit reads whole; a larger one is refused before it is read.
inline constexpr uint64_t kEditMaxFileBytes = 64ull * 1024 * 1024;
inline constexpr size_t kGlobMaxListed = 200;
inline constexpr uint64_t kGrepMaxFileBytes = 2097152;
inline constexpr size_t kGrepLineChars = 240;
inline constexpr uint64_t kGrepDefaultResults = 100;
inline constexpr uint64_t kGrepMaxResults = 500;

ToolOutcome tool_read(const ToolContext& ctx, const Json& input);
ToolOutcome tool_write(const ToolContext& ctx, const Json& input);
ToolOutcome tool_edit(const ToolContext& ctx, const Json& input);
// write and edit with the file-system calls of their replacing write handed in (tests).
ToolOutcome tool_write_with(FileCalls& calls, const ToolContext& ctx, const Json& input);
ToolOutcome tool_edit_with(FileCalls& calls, const ToolContext& ctx, const Json& input);
ToolOutcome tool_glob(const ToolContext& ctx, const Json& input);
ToolOutcome tool_grep(const ToolContext& ctx, const Json& input);
// glob and grep with the walk's threads chosen by the caller; the forms above use every core.
ToolOutcome glob_with_walk(const ToolContext& ctx, const Json& input, const WalkOptions& walk);
ToolOutcome grep_with_walk(const ToolContext& ctx, const Json& input, const WalkOptions& walk);

// For the caller that checkpoints the file of an edit or write before running it: the file's turn,
// held across the checkpoint and the call, and the file as it is when the turn is taken (to go into
// the call's `ToolContext::step_file`). Nothing when the input names no path the tools may write.
struct StepFileHold {
  FileTurn turn;
  FileIdentity identity;
};
std::optional<StepFileHold> hold_file_for_step(const ToolContext& ctx, const Json& input);

// Whether write and edit may touch `path` without asking: no scope declared, or the path lies
// under one of the session's declared scope entries.
bool in_declared_scope(const SessionToolState& state, const std::filesystem::path& path);

}  // namespace velmo
