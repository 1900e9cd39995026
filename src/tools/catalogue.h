#pragma once
// The built-in tool catalogue: the definitions of the tool table's records (tools/tool_table.h) that
// are offered to the model, in table order. Every call builds the whole list anew; callers own what
// they get.
//
// Key order: every JSON object of the catalogue serialises with its keys in ascending byte order (a
// definition as description, input_schema, name; a schema as properties, required, type; properties by
// name). The schemas are built in that order so the OrderedJson keeps it, and
// `tool_definitions_json` gives the wire form.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message.h"
#include "protocol/tool_definition.h"

namespace velmo {

// How many sub-agents may run at the same time; also the cap on the `agent` calls taken from one answer.
inline constexpr std::size_t kMaxParallelSubagents = 3;

// The catalogue with the bash tool's shell label taken from the process's shell choice.
std::vector<ToolDefinition> tool_catalogue();
// The catalogue with the given shell label in the bash description ("bash" or "sh" on this platform).
std::vector<ToolDefinition> tool_catalogue_with_shell(std::string_view shell_label);

// The catalogue's tool names, in catalogue order (the init record's tool list).
std::vector<std::string> tool_catalogue_names();

// The definitions of `tools` whose name is one of `names`, in the order of `tools`.
std::vector<ToolDefinition> filter_tool_definitions(const std::vector<ToolDefinition>& tools,
                                                    std::span<const std::string_view> names);
// The catalogue narrowed to a sub-agent's tool set, in catalogue order (no MCP tools).
std::vector<ToolDefinition> subagent_tool_catalogue(bool may_write);
// A sub-agent's tool set as its refusal text lists it: the tools every sub-agent may use, then those
// only a writing one may use, each in catalogue order.
std::span<const std::string_view> subagent_tool_names(bool may_write);

// The wire form of one definition or a list: objects whose keys come out in ascending byte order.
Json tool_definition_json(const ToolDefinition& def);
Json tool_definitions_json(const std::vector<ToolDefinition>& defs);

// On a JSON array of definitions: a new array of the entries whose string "name" is one of `names`, in
// the input's order. Anything but an array gives an empty array.
Json filter_tools_by_name(const Json& tools, std::span<const std::string> names);

}  // namespace velmo
