#pragma once
// The catalogue definitions of the built-in tools: description and input schema, one function per
// tool. The tool table (tools/tool_table.h) names each in its tool's record; only the bash
// description reads the shell label ("bash" or "sh" on this platform).
#include <string_view>

#include "protocol/tool_definition.h"

namespace velmo {

ToolDefinition read_definition(std::string_view shell_label);
ToolDefinition write_definition(std::string_view shell_label);
ToolDefinition bash_definition(std::string_view shell_label);
ToolDefinition edit_definition(std::string_view shell_label);
ToolDefinition glob_definition(std::string_view shell_label);
ToolDefinition grep_definition(std::string_view shell_label);
ToolDefinition web_search_definition(std::string_view shell_label);
ToolDefinition screenshot_definition(std::string_view shell_label);
ToolDefinition screen_find_text_definition(std::string_view shell_label);
ToolDefinition env_info_definition(std::string_view shell_label);
ToolDefinition todo_definition(std::string_view shell_label);
ToolDefinition generate_image_definition(std::string_view shell_label);
ToolDefinition ui_action_definition(std::string_view shell_label);
ToolDefinition desktop_definition(std::string_view shell_label);
ToolDefinition skill_definition(std::string_view shell_label);
ToolDefinition agent_definition(std::string_view shell_label);

}  // namespace velmo
