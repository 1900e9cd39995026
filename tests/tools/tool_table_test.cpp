// The tool table walked as a whole: every catalogue tool has its record, the records agree with the
// catalogue and the sub-agent tool sets, and names resolve to the records the rest of the system reads.
#include "tools/tool_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tools/catalogue.h"

namespace velmo {
namespace {

std::vector<std::string> names_of(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const ToolDefinition& d : defs) out.push_back(d.name);
  return out;
}

TEST(ToolTable, EveryCatalogueToolHasTheRecordThatDefinesIt) {
  const std::vector<ToolDefinition> catalogue = tool_catalogue_with_shell("bash");
  ASSERT_FALSE(catalogue.empty());
  EXPECT_EQ(names_of(catalogue), tool_catalogue_names());
  for (const ToolDefinition& def : catalogue) {
    SCOPED_TRACE(def.name);
    const ToolRecord& record = tool_record(def.name);
    EXPECT_EQ(record.name, def.name);
    ASSERT_NE(record.define, nullptr);
    // The record's own definition is the one the catalogue offers, under the record's name.
    EXPECT_EQ(tool_definition_json(record.define("bash")), tool_definition_json(def));
  }

  std::set<std::string_view> seen;
  size_t defined = 0;
  for (const ToolRecord& record : tool_table()) {
    SCOPED_TRACE(std::string(record.name));
    EXPECT_FALSE(record.name.empty());
    EXPECT_TRUE(seen.insert(record.name).second) << "two records share a name";
    EXPECT_NE(record.assess, nullptr);
    if (record.define) ++defined;
    // Only built-in tools have runners; MCP tools bring their definitions from their servers.
    if (record.kind != ToolKind::builtin) {
      EXPECT_EQ(record.run, nullptr);
    }
    EXPECT_EQ(record.define == nullptr, record.kind == ToolKind::mcp);
    // A step that changes files is one that a checkpoint can undo, and the other way round.
    EXPECT_EQ(record.changes_files, record.checkpoint != CheckpointKind::none);
    // A shell command's step is titled by its command, which only a wide step has.
    if (record.shell_command) {
      EXPECT_EQ(record.checkpoint, CheckpointKind::wide);
    }
  }
  EXPECT_EQ(defined, catalogue.size());
}

TEST(ToolTable, SubagentSetsAreTheRecordsThatAllowThem) {
  const std::vector<std::string> catalogue = tool_catalogue_names();
  for (bool may_write : {false, true}) {
    SCOPED_TRACE(may_write ? "writing" : "read-only");
    std::vector<std::string> from_records;
    for (const ToolRecord& r : tool_table()) {
      const bool allowed = r.subagent == SubagentUse::every || (may_write && r.subagent == SubagentUse::writing);
      if (allowed) from_records.emplace_back(r.name);
    }
    const auto set = subagent_tool_names(may_write);
    std::vector<std::string> listed(set.begin(), set.end());
    std::vector<std::string> sorted_listed = listed;
    std::sort(sorted_listed.begin(), sorted_listed.end());
    std::sort(from_records.begin(), from_records.end());
    EXPECT_EQ(sorted_listed, from_records);
    EXPECT_EQ(names_of(subagent_tool_catalogue(may_write)).size(), listed.size());

    for (const std::string& name : listed) {
      SCOPED_TRACE(name);
      const ToolRecord& r = tool_record(name);
      // A sub-agent runs only built-in tools of the catalogue; it starts no sub-agent of its own.
      EXPECT_EQ(r.kind, ToolKind::builtin);
      EXPECT_NE(r.run, nullptr);
      EXPECT_NE(std::find(catalogue.begin(), catalogue.end(), name), catalogue.end());
      // A read-only sub-agent's tools leave the workspace as it is.
      if (r.subagent == SubagentUse::every) {
        EXPECT_FALSE(r.changes_files);
        EXPECT_EQ(approval_question(name, Json::object()).level, PermissionLevel::L0);
      }
    }
  }
}

TEST(ToolTable, NamesResolveExactlyAndMcpNamesByTheirPrefix) {
  struct Row {
    const char* name;
    std::string_view record;  // the name of the record it resolves to; empty: none
    ToolKind kind;
    bool changes_files;
    CheckpointKind checkpoint;
  } rows[] = {
      {"bash", "bash", ToolKind::builtin, true, CheckpointKind::wide},
      {"edit", "edit", ToolKind::builtin, true, CheckpointKind::exact},
      {"write", "write", ToolKind::builtin, true, CheckpointKind::exact},
      {"mcp__", "mcp__", ToolKind::mcp, true, CheckpointKind::wide},
      {"mcp__fs__write", "mcp__", ToolKind::mcp, true, CheckpointKind::wide},
      {"read", "read", ToolKind::builtin, false, CheckpointKind::none},
      {"todo", "todo", ToolKind::builtin, false, CheckpointKind::none},
      {"agent", "agent", ToolKind::subagent, false, CheckpointKind::none},
      {"Bash", "", ToolKind::builtin, false, CheckpointKind::none},
      {"mcp_", "", ToolKind::builtin, false, CheckpointKind::none},
      {"mcp_x", "", ToolKind::builtin, false, CheckpointKind::none},
      {"xmcp__y", "", ToolKind::builtin, false, CheckpointKind::none},
      {"agents", "", ToolKind::builtin, false, CheckpointKind::none},
      {"", "", ToolKind::builtin, false, CheckpointKind::none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolRecord& r = tool_record(row.name);
    EXPECT_EQ(r.name, row.record);
    EXPECT_EQ(r.kind, row.kind);
    EXPECT_EQ(r.changes_files, row.changes_files);
    EXPECT_EQ(r.checkpoint, row.checkpoint);
  }
  // A name without a record runs nothing, is guarded by nothing and is asked about as unknown.
  const ToolRecord& unknown = tool_record("Bash");
  EXPECT_EQ(unknown.run, nullptr);
  EXPECT_EQ(unknown.guard, nullptr);
  EXPECT_EQ(unknown.define, nullptr);
  EXPECT_FALSE(unknown.shell_command);
  EXPECT_EQ(unknown.subagent, SubagentUse::none);
}

TEST(ToolTable, OnlyTheShellAndWholeFileWriteToolsCarryGuards) {
  // The git guards stand in front of bash and write; an edit is a targeted change and passes.
  std::vector<std::string> guarded;
  for (const ToolRecord& r : tool_table())
    if (r.guard) guarded.emplace_back(r.name);
  EXPECT_EQ(guarded, (std::vector<std::string>{"write", "bash"}));
  auto ctx = ToolContext::make(std::filesystem::temp_directory_path());
  EXPECT_TRUE(tool_record("bash").guard(ctx, Json{{"command", "git reset --hard"}}));
  EXPECT_FALSE(tool_record("bash").guard(ctx, Json{{"command", "git status"}}));
}

}  // namespace
}  // namespace velmo
