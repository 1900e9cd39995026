#include "tools/tool_table.h"

#include <algorithm>

#include "skills/skill_tool.h"
#include "tools/bash_tool.h"
#include "tools/desktop_tools.h"
#include "tools/env_info.h"
#include "tools/file_tools.h"
#include "tools/git_guards.h"
#include "tools/image_generation.h"
#include "tools/screen_text_tools.h"
#include "tools/todo.h"
#include "tools/tool_definitions.h"
#include "tools/web_search.h"

namespace velmo {

namespace {

ToolOutcome run_bash(const ToolContext& ctx, const Json& input) { return run_bash_tool(ctx, input); }
ToolOutcome run_env_info(const ToolContext& /*ctx*/, const Json& /*input*/) { return tool_env_info(); }
ToolOutcome run_skill(const ToolContext& /*ctx*/, const Json& input) { return run_skill_tool(input); }
ToolOutcome run_web_search(const ToolContext& ctx, const Json& input) { return run_web_search_tool(ctx, input); }
ToolOutcome run_generate_image(const ToolContext& ctx, const Json& input) { return run_generate_image_tool(ctx, input); }
ToolOutcome run_screen_find_text(const ToolContext& ctx, const Json& input) { return run_screen_find_text_tool(ctx, input); }
ToolOutcome run_ui_action(const ToolContext& ctx, const Json& input) { return run_ui_action_tool(ctx, input); }

std::optional<std::string> guard_whole_file_write(const ToolContext& ctx, const Json& input) {
  return git_write_guard(input, ctx.workdir, ctx.stop.get());
}
std::optional<std::string> guard_git_command(const ToolContext& /*ctx*/, const Json& input) {
  return git_command_guard(input);
}

// The tool table. To add a tool, add one record here: its name, its definition (leave `define` out
// for a tool that is not offered in the built-in catalogue), its runner, its assessment (an unknown
// tool's by default: asked for in the cautious and standard settings), a guard if a call can be
// blocked before it runs, and whether it changes files, which checkpoint its step takes and which
// sub-agents may call it. The built-in catalogue lists the records in this order. A tool whose
// record has no runner answers "未知工具：{name}".
constexpr ToolRecord kTools[] = {
    {.name = "read",
     .define = read_definition,
     .run = tool_read,
     .assess = assess_reading,
     .subagent = SubagentUse::every},
    {.name = "write",
     .define = write_definition,
     .run = tool_write,
     .assess = assess_file_edit,
     .guard = guard_whole_file_write,
     .changes_files = true,
     .checkpoint = CheckpointKind::exact,
     .subagent = SubagentUse::writing},
    {.name = "bash",
     .define = bash_definition,
     .run = run_bash,
     .assess = assess_shell_command,
     .guard = guard_git_command,
     .changes_files = true,
     .checkpoint = CheckpointKind::wide,
     .shell_command = true},
    {.name = "edit",
     .define = edit_definition,
     .run = tool_edit,
     .assess = assess_file_edit,
     .changes_files = true,
     .checkpoint = CheckpointKind::exact,
     .subagent = SubagentUse::writing},
    {.name = "glob",
     .define = glob_definition,
     .run = tool_glob,
     .assess = assess_reading,
     .subagent = SubagentUse::every},
    {.name = "grep",
     .define = grep_definition,
     .run = tool_grep,
     .assess = assess_reading,
     .subagent = SubagentUse::every},
    {.name = "web_search",
     .define = web_search_definition,
     .run = run_web_search,
     .assess = assess_reading},
    {.name = "screenshot",
     .define = screenshot_definition,
     .run = run_screenshot_tool},
    {.name = "screen_find_text",
     .define = screen_find_text_definition,
     .run = run_screen_find_text},
    {.name = "env_info",
     .define = env_info_definition,
     .run = run_env_info},
    {.name = "todo",
     .define = todo_definition,
     .run = tool_todo},
    {.name = "generate_image",
     .define = generate_image_definition,
     .run = run_generate_image},
    {.name = "ui_action",
     .define = ui_action_definition,
     .run = run_ui_action},
    {.name = "desktop",
     .define = desktop_definition,
     .run = run_desktop_tool},
    {.name = "skill",
     .define = skill_definition,
     .run = run_skill,
     .assess = assess_reading,
     .subagent = SubagentUse::every},
    {.name = "agent",
     .kind = ToolKind::subagent,
     .define = agent_definition,
     .assess = assess_subagent_start},
    // Every tool of an MCP server: its exposed name begins with "mcp__".
    {.name = "mcp__",
     .kind = ToolKind::mcp,
     .changes_files = true,
     .checkpoint = CheckpointKind::wide},
};

constexpr ToolRecord kUnknownTool{};

bool matches(const ToolRecord& record, std::string_view name) {
  return record.kind == ToolKind::mcp ? name.starts_with(record.name) : name == record.name;
}

}  // namespace

std::span<const ToolRecord> tool_table() { return kTools; }

const ToolRecord& tool_record(std::string_view name) {
  const auto it = std::find_if(std::begin(kTools), std::end(kTools),
                               [&](const ToolRecord& r) { return matches(r, name); });
  return it == std::end(kTools) ? kUnknownTool : *it;
}

}  // namespace velmo
