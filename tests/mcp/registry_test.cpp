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

// A huge schema keeps only its own tool out; a list past its total keeps out the tools that would
// cross it, later smaller ones still fit; each tool left out is named once.
TEST(McpToolNames, TheListIsBoundedAndWhatIsLeftOutIsNamed) {
  ASSERT_EQ(dump_compact(schema_of_bytes(100)).size(), 100u);
  const size_t big = kMcpSchemaMaxBytes;  // the largest schema taken
  std::vector<Json> a_tools = {Json{{"name", "huge"}, {"inputSchema", schema_of_bytes(50u << 20)}},
                               Json{{"name", "edge"}, {"inputSchema", schema_of_bytes(big)}},
                               Json{{"name", "over"}, {"inputSchema", schema_of_bytes(big + 1)}}};
  // The descriptions count with their first 16 KiB only.
  std::vector<Json> b_tools;
  for (int i = 0; i < 15; ++i)
    b_tools.push_back(Json{{"name", fmt::format("t{:02}", i)},
                           {"description", std::string(1u << 20, 'd')},
                           {"inputSchema", schema_of_bytes(big - (16u << 10))}});
  b_tools.push_back(Json{{"name", "small"}, {"inputSchema", schema_of_bytes(100)}});
  std::vector<std::string> left_out;
  const auto tools = build_mcp_tools({{"b", b_tools}, {"a", a_tools}}, &left_out);

  std::vector<std::string> kept;
  size_t text = 0;
  for (const auto& t : tools) {
    kept.push_back(t.tool);
    text += t.tool.size() + std::min(t.description.size(), kMcpDescriptionCountedBytes) + dump_compact(t.input_schema).size();
  }
  EXPECT_LE(text, kMcpToolListMaxBytes + 2 * (64u << 10));
  // edge: 64 KiB + 4; each t: 64 KiB + 3; 1 MiB holds edge and 14 of them.
  std::vector<std::string> want = {"edge"};
  for (int i = 0; i < 14; ++i) want.push_back(fmt::format("t{:02}", i));
  want.push_back("small");
  EXPECT_EQ(kept, want);
  EXPECT_EQ(left_out,
            (std::vector<std::string>{
                fmt::format("[mcp] 服务「a」的工具 huge 没交给模型：它的输入格式有 {} 字节，超过了 65536 字节\n", 50u << 20),
                "[mcp] 服务「a」的工具 over 没交给模型：它的输入格式有 65537 字节，超过了 65536 字节\n",
                "[mcp] 服务「b」的工具 t14 没交给模型：工具列表已经到了 1048576 字节的上限\n"}));
}

LoadedMcpConfig config_of(std::vector<std::pair<std::string, ServerConfig>> servers,
                          std::vector<std::string> problems = {}) {
  LoadedMcpConfig c;
  c.servers = std::move(servers);
  c.problems = std::move(problems);
  return c;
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
