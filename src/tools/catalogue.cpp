/*
 * Derives every list of tools from the rows of the tool table: definitions for the model, plain
 * names, and the narrowed sets of sub-agents. A row without `define` is left out of both the
 * definitions and the names, so those two lists stay in step. A sub-agent's catalogue is the full
 * one filtered by a name set, so it keeps table order whatever the order of the set.
 */
#include "tools/catalogue.h"

#include <algorithm>

#include "tools/shell_choice.h"
#include "tools/tool_table.h"

namespace velmo {

namespace {

// Two passes, so that the names open to every sub-agent come before the writing-only ones. The
// result holds views, so the table's names must outlive it.
std::vector<std::string_view> subagent_set(bool may_write) {
  std::vector<std::string_view> out;
  for (const ToolRecord& r : tool_table())
    if (r.subagent == SubagentUse::every) out.push_back(r.name);
  if (may_write) {
    for (const ToolRecord& r : tool_table())
      if (r.subagent == SubagentUse::writing) out.push_back(r.name);
  }
  return out;
}

}  // namespace

std::vector<ToolDefinition> tool_catalogue() { return tool_catalogue_with_shell(choose_shell().label); }

std::vector<ToolDefinition> tool_catalogue_with_shell(std::string_view shell_label) {
  std::vector<ToolDefinition> c;
  for (const ToolRecord& r : tool_table())
    if (r.define) c.push_back(r.define(shell_label));
  return c;
}

std::vector<std::string> tool_catalogue_names() {
  std::vector<std::string> names;
  for (const ToolRecord& r : tool_table())
    if (r.define) names.emplace_back(r.name);
  return names;
}

std::vector<ToolDefinition> filter_tool_definitions(const std::vector<ToolDefinition>& tools,
                                                    std::span<const std::string_view> names) {
  std::vector<ToolDefinition> out;
  for (const ToolDefinition& t : tools) {
    if (std::find(names.begin(), names.end(), std::string_view(t.name)) != names.end()) out.push_back(t);
  }
  return out;
}

// Both sets are built on the first call and kept in statics, so the returned span stays valid
// after the call.
std::span<const std::string_view> subagent_tool_names(bool may_write) {
  static const std::vector<std::string_view> readonly = subagent_set(false);
  static const std::vector<std::string_view> writing = subagent_set(true);
  return may_write ? writing : readonly;
}

std::vector<ToolDefinition> subagent_tool_catalogue(bool may_write) {
  return filter_tool_definitions(tool_catalogue(), subagent_tool_names(may_write));
}

Json tool_definition_json(const ToolDefinition& d) {
  Json j = Json::object();
  j["description"] = d.description;
  j["input_schema"] = Json(d.input_schema);
  j["name"] = d.name;
  return j;
}

Json tool_definitions_json(const std::vector<ToolDefinition>& defs) {
  Json a = Json::array();
  for (const ToolDefinition& d : defs) a.push_back(tool_definition_json(d));
  return a;
}

Json filter_tools_by_name(const Json& tools, std::span<const std::string> names) {
  Json out = Json::array();
  if (!tools.is_array()) return out;
  for (const Json& t : tools) {
    // Entries of the wrong shape are dropped silently; `get_ref` below would throw on a name that
    // is not a string.
    if (!t.is_object()) continue;
    auto it = t.find("name");
    if (it == t.end() || !it->is_string()) continue;
    const std::string& name = it->get_ref<const std::string&>();
    if (std::find(names.begin(), names.end(), name) != names.end()) out.push_back(t);
  }
  return out;
}

}  // namespace velmo
