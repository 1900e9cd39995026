#pragma once
// The tool table: one record per tool holds every fact the rest of the system needs about it — its
// catalogue definition, how it runs, how a call is assessed for approval, the check that may block a
// call before it runs, whether it changes files, which checkpoint its step takes and which sub-agents
// may call it. The catalogue, the dispatcher, the approval assessment, the tool round, the checkpoint
// hooks and the sub-agent tool sets all read these records; nothing else decides by a tool's name.
//
// Adding a tool: write its definition (tools/tool_definitions.h) and its runner, then add one record
// to the table in tools/tool_table.cpp. See the comment there.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/message.h"
#include "protocol/tool_definition.h"
#include "protocol/tool_outcome.h"
#include "tools/permissions.h"
#include "tools/tool_context.h"

namespace velmo {

// Who carries a call out. Sub-agent and MCP calls are carried out by the tool round in agent/.
enum class ToolKind : uint8_t {
  builtin,   // the record's runner, through tools/executor.h
  subagent,  // the `agent` tool: started by the gate's pre-pass, its call answered from the results
  mcp,       // a tool of an MCP server; the record's name is a prefix that every exposed name begins with
};

// The checkpoint a step takes before its tool runs.
enum class CheckpointKind : uint8_t {
  none,
  exact,  // the one file named by the input's "path" is copied
  wide,   // the workspace is scanned and copied, and compared after the step
};

// Which sub-agents may call a tool (the main agent may call every tool).
enum class SubagentUse : uint8_t {
  none,
  every,    // read-only and writing sub-agents
  writing,  // writing sub-agents only
};

using ToolDefiner = ToolDefinition (*)(std::string_view shell_label);
using ToolRunner = ToolOutcome (*)(const ToolContext& ctx, const Json& input);
// `stop`: the session's stop flag, which ends a long assessment (null: none).
using ToolAssessor = ToolAssessment (*)(std::string_view name, const Json& input, const std::atomic<bool>* stop);
// A text when the call is blocked before it runs (reported at level L3), nothing when it may run.
using ToolGuard = std::optional<std::string> (*)(const ToolContext& ctx, const Json& input);

struct ToolRecord {
  std::string_view name;
  ToolKind kind = ToolKind::builtin;
  // The catalogue definition; none for tools that are not in the built-in catalogue (MCP tools
  // bring their own).
  ToolDefiner define = nullptr;
  // Built-in tools only; none answers "未知工具：{name}".
  ToolRunner run = nullptr;
  ToolAssessor assess = assess_unknown_tool;
  ToolGuard guard = nullptr;
  // The call is recorded in the tool journal and never run twice under one id.
  bool changes_files = false;
  CheckpointKind checkpoint = CheckpointKind::none;
  // The input's "command" is a shell command line: approvals are remembered under its first words
  // and honoured only for plain commands, its step is titled by the command, and a call that names
  // its "touches" counts as editing.
  bool shell_command = false;
  SubagentUse subagent = SubagentUse::none;
};

// Every record, the built-in tools in catalogue order, then the MCP kind.
std::span<const ToolRecord> tool_table();

// The record of a tool name (compared exactly; an MCP record matches every name that begins with its
// own). A name without one gets a record with an empty name: not in the catalogue, no runner,
// assessed as an unknown tool, changing nothing.
const ToolRecord& tool_record(std::string_view name);

}  // namespace velmo
