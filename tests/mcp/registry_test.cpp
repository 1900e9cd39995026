// The sessions' server sets: exposed tool names, starting and registering a set, stopping it, and
// the application's shutdown.
#include "mcp/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "mcp_test_support.h"
#include "support/test_env.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using test::fake_mcp;
using test::LogLines;

Json tool(const std::string& name) { return Json{{"name", name}}; }

std::vector<std::string> names_of(const std::vector<McpTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(McpToolNames, ExposedNamesAreSafeBoundedAndUnique) {
  const std::string long70(70, 'a');
  const std::string long_a = std::string(60, 'x') + "AAAA";
  const std::string long_b = std::string(60, 'x') + "AAAB";
  struct Case {
    std::vector<std::pair<std::string, std::vector<Json>>> servers;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {{{"my.fs", {tool("read file")}}}, {"mcp__my_fs__read_file"}},
      {{{"文件", {tool("read")}}}, {"mcp______read"}},
      {{{"s", {tool(long70)}}}, {"mcp__s__" + long70.substr(0, 56)}},
      {{{"s", {tool("t"), tool("t")}}}, {"mcp__s__t", "mcp__s__t_2"}},
      // A tool whose own name looks like a suffix does not take another tool's name.
      {{{"s", {tool("t"), tool("t"), tool("t_2")}}}, {"mcp__s__t", "mcp__s__t_2", "mcp__s__t_2_2"}},
      {{{"s", {tool("t_2"), tool("t"), tool("t")}}}, {"mcp__s__t_2", "mcp__s__t", "mcp__s__t_3"}},
      {{{"s", {tool(long_a), tool(long_b)}}},
       {("mcp__s__" + long_a).substr(0, 64), ("mcp__s__" + long_a).substr(0, 62) + "_2"}},
      {{{"a.b", {tool("read")}}, {"a_b", {tool("read")}}}, {"mcp__a_b__read", "mcp__a_b__read_2"}},
      {{{"b", {tool("x")}}, {"a", {tool("y"), tool("z")}}}, {"mcp__a__y", "mcp__a__z", "mcp__b__x"}},
      {{{"s", {Json{{"title", "no name"}}, Json{{"name", 5}}, Json("x"), tool("ok")}}}, {"mcp__s__ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(build_mcp_tools(c.servers)), c.names) << c.names.front();
}

TEST(McpToolNames, DescriptionsAndSchemas) {
  const auto tools = build_mcp_tools({{"s",
                                       {Json{{"name", "r"}, {"description", " read a file \n"}},
                                        Json{{"name", "b"}, {"description", " \u3000 "}, {"inputSchema", nullptr}},
                                        Json{{"name", "n"}, {"description", 7}, {"inputSchema", {{"type", "object"}}}}}}});
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].description, "【MCP 服务「s」提供的工具】read a file");
  EXPECT_EQ(tools[0].input_schema, (Json{{"type", "object"}, {"properties", Json::object()}}));
  EXPECT_EQ(tools[0].server, "s");
  EXPECT_EQ(tools[0].tool, "r");
  EXPECT_EQ(tools[1].description, "【MCP 服务「s」提供的工具 b】");
  EXPECT_TRUE(tools[1].input_schema.is_null());
  EXPECT_EQ(tools[2].description, "【MCP 服务「s」提供的工具 n】");
  EXPECT_EQ(tools[2].input_schema, (Json{{"type", "object"}}));
}

// A schema of the given compact length: {"d":"xxxx"}.
Json schema_of_bytes(size_t bytes) { return Json{{"d", std::string(bytes - 8, 'x')}}; }

size_t sent_bytes(const std::vector<McpTool>& tools) {
  size_t bytes = 0;
  for (const auto& t : tools) bytes += dump_compact(mcp_tool_definition(t)).size();
  return bytes;
}

// The bounds count the definitions as the model gets them: the exposed name, the generated
// description and the default schema, not only what the server wrote. A definition too big on its
// own, or past the room left, keeps its tool out (a later smaller one still fits); past the count
// every later tool is out.
TEST(McpToolNames, TheBoundsCountTheDefinitionsAsSent) {
  // {"description":"【MCP 服务「s」提供的工具 a】","input_schema":{"properties":{},"type":"object"},"name":"mcp__s__a"}
  ASSERT_EQ(sent_bytes(build_mcp_tools({{"s", {tool("a")}}})), 126u);
  struct Case {
    std::string label;
    std::vector<Json> tools;
    McpToolBounds bounds;
    std::vector<std::string> kept;
    std::string left_out;
  };
  const std::vector<Case> cases = {
      {"bytes",
       {tool("a"), tool("b"), Json{{"name", "huge"}, {"inputSchema", schema_of_bytes(400)}}, tool("long_name_tool"), tool("c")},
       {10, 3 * 126 + 10, 300},
       {"a", "b", "c"},
       "[mcp] 有 2 个工具没交给模型（1 个的定义超过 300 字节；1 个放不进工具列表 388 字节的上限）：s/huge、s/long_name_tool\n"},
      {"count",
       {tool("a"), tool("b"), tool("c"), tool("d")},
       {2, 10000, 300},
       {"a", "b"},
       "[mcp] 有 2 个工具没交给模型（2 个超出 2 个工具的上限）：s/c、s/d\n"},
      {"fits", {tool("a"), tool("b")}, {2, 2 * 126, 126}, {"a", "b"}, ""},
  };
  for (const Case& c : cases) {
    std::string left_out = "unset";
    const auto tools = build_mcp_tools({{"s", c.tools}}, &left_out, c.bounds);
    std::vector<std::string> kept;
    for (const auto& t : tools) kept.push_back(t.tool);
    EXPECT_EQ(kept, c.kept) << c.label;
    EXPECT_LE(sent_bytes(tools), c.bounds.max_bytes) << c.label;
    EXPECT_EQ(left_out, c.left_out) << c.label;
  }
}

// A long description is offered cut, and counted as cut.
TEST(McpToolNames, ALongDescriptionIsOfferedCutAndCountedSo) {
  const auto tools = build_mcp_tools({{"s", {Json{{"name", "d"}, {"description", std::string(100000, 'd')}}}}}, nullptr,
                                     {1, 4200, 4200});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].description, "【MCP 服务「s」提供的工具】" + std::string(4000 - 16, 'd') + "…（说明太长，后面省略了）");
}

// However many tools are left out, and however long their names, they are told in one short line.
TEST(McpToolNames, WhatIsLeftOutIsOneShortLine) {
  std::vector<Json> tools;
  for (int i = 0; i < 300; ++i) tools.push_back(tool(fmt::format("{}名{}", std::string(5000, 'n'), i)));
  std::string left_out;
  const auto kept = build_mcp_tools({{"服务", tools}}, &left_out);
  EXPECT_LE(kept.size(), kMcpMaxTools);
  EXPECT_LE(sent_bytes(kept), kMcpToolListMaxBytes);
  const std::string shown = "服务/" + std::string(40, 'n') + "…";
  EXPECT_TRUE(left_out.starts_with(fmt::format("[mcp] 有 {} 个工具没交给模型（{} 个放不进工具列表 204800 字节的上限）：{}、{}、",
                                               300 - kept.size(), 300 - kept.size(), shown, shown)))
      << left_out.substr(0, 300);
  EXPECT_TRUE(left_out.ends_with("… 等\n"));
  EXPECT_LT(left_out.size(), 600u);
}

LoadedMcpConfig config_of(std::vector<std::pair<std::string, ServerConfig>> servers,
                          std::vector<std::string> problems = {}) {
  LoadedMcpConfig c;
  c.servers = std::move(servers);
  c.problems = std::move(problems);
  return c;
}

// A server listing a thousand small tools: the session gets the first 200, and the log one line.
TEST(McpRegistry, AThousandToolsGiveTheFirst200AndOneLine) {
  LogLines log;
  Json list = Json::array();
  for (int i = 0; i < 1000; ++i) list.push_back(tool(fmt::format("t{:04}", i)));
  const auto list_file = test::fresh_dir("mcp-many") / "list.json";
  test::write_file(list_file, Json{{"tools", list}}.dump());
  auto set = start_mcp_servers("reg-many", config_of({{"m", fake_mcp({"serve", "--list-file", list_file.string()})}}),
                               log.options());
  ASSERT_EQ(set->tools.size(), 200u);
  EXPECT_EQ(set->tools.back().name, "mcp__m__t0199");
  const std::string line = "[mcp] 有 800 个工具没交给模型（800 个超出 200 个工具的上限）：m/t0200、m/t0201、m/t0202、m/t0203、m/t0204 等\n";
  EXPECT_THAT(set->left_out, ElementsAre(line));
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("没交给模型") != std::string::npos; }), 1);
  EXPECT_TRUE(log.wait_for_line(line));
  stop_mcp_servers(*take_mcp_servers("reg-many"), log.options());
}

TEST(McpRegistry, StartsServersInTurnRegistersTheSetAndReturnsItUnchangedLater) {
  LogLines log;
  const std::string one_tool = R"({"tools":[{"name":"only"}]})";
  const auto config = config_of({{"a", fake_mcp({"serve", "--list", one_tool})},
                                 {"bad", fake_mcp({"exit"})},
                                 {"b", fake_mcp({"serve"})}},
                                {"服务「x」没写 command"});
  auto set = start_mcp_servers("reg-1", config, log.options());
  ASSERT_TRUE(set);
  const auto lines = log.lines();
  std::vector<std::string> mine;
  for (const auto& l : lines)
    if (l.starts_with("[mcp] ")) mine.push_back(l);
  ASSERT_EQ(mine.size(), 4u);
  EXPECT_EQ(mine[0], "[mcp] 服务「x」没写 command\n");
  EXPECT_EQ(mine[1], "[mcp] 服务「a」起来了，带 1 个工具\n");
  EXPECT_TRUE(mine[2] == "[mcp] MCP 服务已经退出了\n" || mine[2].starts_with("[mcp] 写不进去：")) << mine[2];
  EXPECT_EQ(mine[3], "[mcp] 服务「b」起来了，带 2 个工具\n");
  EXPECT_THAT(names_of(set->tools), ElementsAre("mcp__a__only", "mcp__b__echo", "mcp__b__hold"));
  EXPECT_EQ(set->servers.size(), 2u);

  // Later calls get the same set and start nothing, whatever the configuration says now.
  EXPECT_EQ(start_mcp_servers("reg-1", config_of({{"c", fake_mcp({"serve"})}}), log.options()), set);
  EXPECT_EQ(find_mcp_servers("reg-1"), set);
  EXPECT_EQ(live_mcp_jobs(), 2u);

  EXPECT_EQ(take_mcp_servers("reg-1"), set);
  stop_mcp_servers(*set, log.options());
  EXPECT_TRUE(set->servers.empty());
  EXPECT_EQ(set->tools.size(), 3u);
  EXPECT_EQ(live_mcp_jobs(), 0u);
  stop_mcp_servers(*set, log.options());  // a second stop finds nothing
  EXPECT_EQ(find_mcp_servers("reg-1"), nullptr);
}

TEST(McpRegistry, TwoRealServersToolsInServerOrderEachAsListed) {
  LogLines log;
  const std::string dir = test::fresh_dir("memory").string();
  ServerConfig memory = test::peer_server("server-memory", {});
  memory.env = {{"MEMORY_FILE_PATH", dir + "/memory.jsonl"}};
  // "memory" is configured first, "fs" comes first by name.
  auto set = start_mcp_servers("reg-real", config_of({{"memory", memory}, {"fs", test::peer_server("server-filesystem", {dir})}}),
                               log.options());
  ASSERT_EQ(set->tools.size(), 14u + 9u);
  EXPECT_EQ(set->tools.front().name, "mcp__fs__read_file");
  EXPECT_EQ(set->tools[14].name, "mcp__memory__create_entities");
  EXPECT_EQ(set->tools.back().name, "mcp__memory__open_nodes");
  auto created = set->servers.at("memory").channel().request(
      "tools/call", Json{{"name", "create_entities"}, {"arguments", {{"entities", Json::array({{{"name", "甲"}, {"entityType", "人"}, {"observations", Json::array()}}})}}}},
      std::chrono::seconds(20));
  ASSERT_TRUE(created.has_value()) << created.error();
  stop_mcp_servers(*take_mcp_servers("reg-real"), log.options());
  EXPECT_EQ(live_mcp_jobs(), 0u);
}

TEST(McpRegistry, NoUsableServerStillRegistersAnEmptySet) {
  LogLines log;
  auto set = start_mcp_servers("reg-empty", {}, log.options());
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->tools.empty());
  EXPECT_EQ(start_mcp_servers("reg-empty", config_of({{"a", fake_mcp({"serve"})}}), log.options()), set);
  EXPECT_EQ(live_mcp_jobs(), 0u);
  take_mcp_servers("reg-empty");
}

TEST(McpRegistry, AStopRaisedDuringTheStartKeepsNoServer) {
  LogLines log;
  std::atomic<bool> stop{true};
  auto set = start_mcp_servers("reg-stopped", config_of({{"a", fake_mcp({"serve"})}}), log.options(), &stop);
  EXPECT_TRUE(set->servers.empty());
  EXPECT_EQ(find_mcp_servers("reg-stopped"), nullptr);
  EXPECT_EQ(live_mcp_jobs(), 0u);
}

TEST(McpRegistry, ShutdownEndsEveryServerAlsoOfASetInUse) {
  LogLines log;
  auto free_set = start_mcp_servers("reg-free", config_of({{"f", fake_mcp({"serve"})}}), log.options());
  auto busy_set = start_mcp_servers("reg-busy", config_of({{"g", fake_mcp({"serve"})}}), log.options());
  ASSERT_EQ(live_mcp_jobs(), 2u);
  // A tool call holds the busy set's lock while it waits for an answer that never comes.
  std::promise<void> holding;
  auto call = std::async(std::launch::async, [&] {
    std::lock_guard lk(busy_set->mutex);
    holding.set_value();
    return busy_set->servers.at("g").channel().request("tools/call", Json{{"name", "hold"}}, 600s);
  });
  holding.get_future().wait();
  shutdown_mcp_servers();
  EXPECT_TRUE(free_set->servers.empty());
  EXPECT_EQ(find_mcp_servers("reg-free"), nullptr);
  EXPECT_EQ(find_mcp_servers("reg-busy"), nullptr);
  // The busy server's process is gone too: its call ends at once. Which failure it sees depends on
  // whether the writer had handed the line over before the kill (a loaded machine can be slower).
  const auto ended = call.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_THAT(ended.error(), ::testing::AnyOf(::testing::Eq("MCP 服务已经退出了"), ::testing::StartsWith("写不进去：")));
  busy_set->servers.clear();
  EXPECT_EQ(live_mcp_jobs(), 0u);
}

}  // namespace
}  // namespace velmo
