/*
 * Checks the built-in tool catalogue against a golden JSON file and against expectations written
 * out here, so a changed name, description, schema or order shows up. Most tests pass a shell
 * label to tool_catalogue_with_shell, which keeps the text the same on every machine;
 * tool_catalogue() takes the label from choose_shell(). The definitions then go through
 * tool_definitions_json, whose objects have sorted keys, before they are compared. The last tests
 * cover the subsets given to subagents and the filter that picks tools by name.
 */
#include "tools/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/shell_choice.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// The reviewed golden catalogue: made from the written tool list by a script, not from this code.
// Its bash description names the shell "bash".
std::string fixture_text() {
  // The path comes from __FILE__, so the source tree must still be where it was at build time when
  // the test runs.
  fs::path p = fs::path(__FILE__).parent_path() / "fixtures" / "tool_catalogue.json";
  // A file that can't be opened reads as an empty string, which the caller turns into "fixture
  // missing". Binary mode keeps the bytes as they are for the exact comparison.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(ToolCatalogue, SerialisesExactlyAsTheReviewedFixture) {
  // The trailing newlines are already gone here, because dump() writes none at the end.
  std::string golden = fixture_text();
  ASSERT_FALSE(golden.empty()) << "fixture missing";
  Json expect = Json::parse(golden);
  Json got = tool_definitions_json(tool_catalogue_with_shell("bash"));

  // Per tool first, so a typo names its tool and field.
  ASSERT_EQ(got.size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) {
    const std::string name = expect[i]["name"];
    EXPECT_EQ(got[i]["name"], expect[i]["name"]) << "position " << i;
    EXPECT_EQ(got[i]["description"].get<std::string>(), expect[i]["description"].get<std::string>()) << name;
    // Only the expected properties are walked; one that exists only in the built schema is caught
    // by the whole-schema comparison after the loop. A missing one reads as null through
    // operator[] and so fails under its own name.
    for (const auto& [prop, schema] : expect[i]["input_schema"]["properties"].items()) {
      EXPECT_EQ(got[i]["input_schema"]["properties"][prop], schema) << name << "." << prop;
    }
    EXPECT_EQ(got[i]["input_schema"], expect[i]["input_schema"]) << name;
  }
  // Then byte for byte: key order, arrays, runs of spaces, UTF-8 as it stands.
  EXPECT_TRUE(got.dump(2) == golden) << "the serialised catalogue differs from the fixture";
}

TEST(ToolCatalogue, DefinitionsKeepTheirKeysInByteOrderAsBuilt) {
  for (const ToolDefinition& d : tool_catalogue_with_shell("sh")) {
    // The OrderedJson holds its keys in the order the wire form sorts them into.
    EXPECT_EQ(d.input_schema.dump(), Json(d.input_schema).dump()) << d.name;
  }
  // Tool 0 is "read". Sorted keys put "description" first and "name" last, with "input_schema"
  // between them, so the two ends of the text show the order.
  std::string read = tool_definition_json(tool_catalogue_with_shell("sh").at(0)).dump();
  EXPECT_TRUE(read.starts_with(R"({"description":)")) << read;
  EXPECT_TRUE(read.ends_with(R"("name":"read"})")) << read;
  EXPECT_NE(read.find(R"("properties":{"limit":)"), std::string::npos);
  EXPECT_LT(read.find(R"("offset":)"), read.find(R"("path":)"));
  EXPECT_NE(read.find(R"("required":["path"],"type":"object"})"), std::string::npos);
}

TEST(ToolCatalogue, NamesInCatalogueOrderAndShapeOfSpecialSchemas) {
  auto c = tool_catalogue_with_shell("bash");
  ASSERT_EQ(c.size(), 16u);
  std::vector<std::string> names;
  for (const auto& d : c) names.push_back(d.name);
  // The list is compared with tool_catalogue_names() and with a literal, so neither can change
  // alone.
  EXPECT_EQ(names, tool_catalogue_names());
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "bash", "edit", "glob", "grep", "web_search",
                                             "screenshot", "screen_find_text", "env_info", "todo", "generate_image",
                                             "ui_action", "desktop", "skill", "agent"}));
  // Returns a copy and dereferences the search result directly, so the name asked for must be in
  // the catalogue.
  auto by = [&](const std::string& n) { return *std::find_if(c.begin(), c.end(), [&](auto& d) { return d.name == n; }); };
  EXPECT_EQ(by("env_info").input_schema.dump(), R"({"properties":{},"required":[],"type":"object"})");
  for (const char* n : {"screenshot", "screen_find_text", "ui_action"}) {
    // "required" is present as an empty array when nothing is required; it is not left out.
    EXPECT_EQ(by(n).input_schema["required"].dump(), "[]") << n;
  }
  EXPECT_EQ(by("todo").input_schema["properties"]["action"].dump(),
            R"({"enum":["set","done","park","list","reset"],"type":"string"})");
  EXPECT_TRUE(by("desktop").input_schema["properties"]["action"].contains("description"));
  EXPECT_TRUE(by("desktop").description.find("\n                输入中文用 type") != std::string::npos);
  EXPECT_NE(by("agent").description.find("最多 3 个同时跑。"), std::string::npos);
  // The agent description has this number written in its text, so the constant and the description
  // must change together.
  EXPECT_EQ(kMaxParallelSubagents, 3u);
}

TEST(ToolCatalogue, ShellLabelFillsOnlyTheFirstLineOfBash) {
  auto first_line = [](const std::string& s) { return s.substr(0, s.find('\n')); };
  // Starts at the first newline, so the remaining lines can be compared without the label. Index 2
  // is "bash" in catalogue order.
  auto rest = [](const std::string& s) { return s.substr(s.find('\n')); };
  std::string with_bash = tool_catalogue_with_shell("bash").at(2).description;
  std::string with_sh = tool_catalogue_with_shell("sh").at(2).description;
  EXPECT_EQ(first_line(with_sh),
            "执行一条 shell 命令，返回 stdout、stderr 和退出码。当前 shell 是 sh。命令的工作目录就是会话工作目录。");
  EXPECT_EQ(rest(with_bash), rest(with_sh));
  EXPECT_EQ(std::count(with_bash.begin(), with_bash.end(), '\n'), 7);

  // The process's own choice fills it in.
  std::string live = tool_catalogue().at(2).description;
  EXPECT_NE(first_line(live).find("当前 shell 是 " + choose_shell().label + "。"), std::string::npos);
}

TEST(ToolCatalogue, EveryCallIsANewIndependentListAlsoAcrossThreads) {
  auto a = tool_catalogue();
  auto b = tool_catalogue();
  EXPECT_EQ(tool_definitions_json(a), tool_definitions_json(b));
  // Removing, editing and adding entries in one list must not show in a list made before (b) or
  // after (c).
  a.pop_back();
  a.front().description = "changed";
  a.push_back(ToolDefinition{"mcp__x__y", "d", OrderedJson::object()});
  auto c = tool_catalogue();
  EXPECT_EQ(tool_definitions_json(b), tool_definitions_json(c));

  // Sized before the threads start, so each thread writes only its own string and no lock is
  // needed. The index is captured by value because the loop variable moves on.
  std::vector<std::string> dumps(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < dumps.size(); ++i) {
    ts.emplace_back([&, i] { dumps[i] = tool_definitions_json(tool_catalogue()).dump(); });
  }
  for (auto& t : ts) t.join();
  for (const auto& d : dumps) EXPECT_EQ(d, tool_definitions_json(c).dump());
}

TEST(ToolCatalogue, SubagentSetsKeepCatalogueOrder) {
  auto names = [](const std::vector<ToolDefinition>& v) {
    std::vector<std::string> out;
    for (const auto& d : v) out.push_back(d.name);
    return out;
  };
  EXPECT_EQ(names(subagent_tool_catalogue(false)), (std::vector<std::string>{"read", "glob", "grep", "skill"}));
  // "write" and "edit" take their catalogue places here, although subagent_tool_names puts them at
  // the end.
  EXPECT_EQ(names(subagent_tool_catalogue(true)),
            (std::vector<std::string>{"read", "write", "edit", "glob", "grep", "skill"}));
  // The sets themselves keep the order of the refusal text.
  auto w = subagent_tool_names(true);
  EXPECT_EQ(std::vector<std::string_view>(w.begin(), w.end()),
            (std::vector<std::string_view>{"read", "glob", "grep", "skill", "write", "edit"}));
}

TEST(FilterToolsByName, KeepsInputOrderAndPassesOverOddEntries) {
  Json tools = tool_definitions_json(tool_catalogue_with_shell("bash"));
  // Appended after the built-in tools and asked for first, this one must still come out last: the
  // order is that of the input, not of the wanted list.
  tools.push_back(Json{{"name", "mcp__fs__read"}, {"description", "x"}});
  // A name that isn't a string, an object without a name and a bare string are passed over without
  // an error, as is the wanted name "nope".
  tools.push_back(Json{{"name", 5}});
  tools.push_back(Json{{"nom", "read"}});
  tools.push_back("skill");
  std::vector<std::string> wanted = {"mcp__fs__read", "skill", "read", "nope"};
  Json got = filter_tools_by_name(tools, wanted);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["name"], "read");
  EXPECT_EQ(got[1]["name"], "skill");
  EXPECT_EQ(got[2]["name"], "mcp__fs__read");
  EXPECT_EQ(got[0], tools[0]);
  // Input that isn't an array, null included, gives an empty array.
  EXPECT_EQ(filter_tools_by_name(Json::object(), wanted), Json::array());
  EXPECT_EQ(filter_tools_by_name(Json(), wanted), Json::array());
}

}  // namespace
}  // namespace velmo
