// mcp_config, mcp_open_config and mcp_test against "mcp.json" in the test's data root, with a
// recording opener and the fake MCP server.
#include "app/commands/mcp_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/data_root.h"
#include "mcp/config.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// The data root is shared by the whole process, so every case works on the same mcp.json. Clearing
// it before and after keeps one case's servers out of the next.
class McpCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    choose_data_root();
    path = mcp_config_path();
    // Some cases leave a folder at this path; remove_all clears a file, a folder or nothing alike.
    fs::remove_all(path);
    const fs::path dir = fs::canonical(test::fresh_dir("opener"));
    record = dir / "record.txt";
    opener.program = (dir / "opener").string();
    test::write_file(opener.program, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
    // The script is run as a program, so it needs the execute bit.
    fs::permissions(opener.program, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(path); }
  void write_config(const Json& servers) { test::write_file(path, Json{{"mcpServers", servers}}.dump()); }

  fs::path path, record;
  platform::OpenerOptions opener;
};

TEST_F(McpCommands, ConfigViewKeysInByteOrderWithoutEnvOrWorkingFolder) {
  // The path passes through Json so that it is quoted and escaped as in the real answer; doubled
  // braces are literal ones for fmt.
  EXPECT_EQ(mcp_config_command()->dump(),
            fmt::format(R"({{"exists":false,"path":{},"problems":[],"servers":[]}})", Json(path.string()).dump()));
  // "A" sorts before "z" by byte value, and its missing args become an empty list. "bad" has no
  // command, so it appears among the problems and not among the servers. The env and cwd of "z"
  // must not appear in the view.
  write_config({{"z", {{"command", "zz"}, {"args", {"-a", "b"}}, {"env", {{"TOKEN", "secret-1"}}}, {"cwd", "/w"}}},
                {"A", {{"command", "aa"}}},
                {"bad", {{"args", {}}}}});
  const Json view = *mcp_config_command();
  EXPECT_EQ(view.dump(),
            fmt::format(R"({{"exists":true,"path":{},"problems":["服务「bad」没写 command —— 得告诉客户端跑哪个程序"],)"
                        R"("servers":[{{"args":[],"command":"aa","name":"A"}},{{"args":["-a","b"],"command":"zz","name":"z"}}]}})",
                        Json(path.string()).dump()));
  fs::remove(path);
  fs::create_directories(path);  // a folder of that name is no file
  EXPECT_EQ((*mcp_config_command())["exists"], false);
}

TEST_F(McpCommands, OpenConfigWritesTheStartingFileOnceAndOpensIt) {
  auto opened = mcp_open_config_command(opener);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, Json(path.string()));
  EXPECT_EQ(test::read_file_or_empty(path), "{\n  \"mcpServers\": {\n  }\n}\n");
  // The lines take 2 + 18 + 4 + 2 = 26 bytes, line ends included.
  EXPECT_EQ(test::read_file_or_empty(path).size(), 26u);
  EXPECT_TRUE(load_mcp_config().problems.empty());

  // The second call finds a file already there: it must keep the content byte for byte and still
  // open it.
  test::write_file(path, "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}}");
  ASSERT_TRUE(mcp_open_config_command(opener).has_value());
  EXPECT_EQ(test::read_file_or_empty(path), "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}}");
  EXPECT_EQ(test::read_file_or_empty(record), path.string() + "\n" + path.string() + "\n");

  // With a folder in the way no starter can be written, and the error has to name the path.
  fs::remove(path);
  fs::create_directories(path);
  auto refused = mcp_open_config_command(opener);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("建不了 " + path.string() + "：")) << refused.error();
}

// The user saves their own file between the check and the creation of the starter: theirs stays,
// and no temporary file is left beside it.
TEST_F(McpCommands, StarterNeverReplacesAFileThatAppearedMeanwhile) {
  const std::string mine = "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}}";
  // The callback runs in the gap between check and creation, which makes the race happen every
  // time. Finding the user's file there counts as success.
  ASSERT_TRUE(place_new_file(path, kMcpConfigSkeleton, [&] { test::write_file(path, mine); }).has_value());
  EXPECT_EQ(test::read_file_or_empty(path), mine);
  size_t entries = 0;
  // Matching part of the name also catches a temporary file whose name is built from mcp.json.
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    entries += e.path().filename().string().find("mcp.json") != std::string::npos;
  EXPECT_EQ(entries, 1u);

  fs::remove(path);
  // When a folder appears in the gap there is no usable file, so this time the call must fail and
  // leave the folder alone.
  auto refused = place_new_file(path, kMcpConfigSkeleton, [&] { fs::create_directories(path); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(McpCommands, TestTriesEveryServerInOrderEachEndedBeforeTheNext) {
  EXPECT_EQ(mcp_test_command()->dump(), R"({"problems":[],"results":[]})");
  // "1st" works, "2nd" names a program that does not exist, and "3rd" offers an empty tool list,
  // which still counts as ok. The command of "off" is a number, so it is reported as a problem and
  // never tried.
  write_config({{"1st", {{"command", VELMO_FAKE_MCP}, {"args", {"serve", "--echo", "1"}}}},
                {"2nd", {{"command", "velmo-no-such-server"}}},
                {"3rd", {{"command", VELMO_FAKE_MCP}, {"args", {"serve", "--echo", "1", "--list", R"({"tools":[]})"}}}},
                {"off", {{"command", 5}}}});
  McpOptions options;
  options.limits.grace = std::chrono::milliseconds(100);
  std::vector<size_t> live_at_start;
  // The initialize request marks the start of a server's session, so counting live jobs at that
  // moment shows whether the one before has ended.
  options.log = [&](std::string_view line) {
    if (line.find("\"method\":\"initialize\"") != std::string_view::npos) live_at_start.push_back(live_mcp_jobs());
  };
  const Json report = *mcp_test_command(options);
  ASSERT_EQ(report["results"].size(), 3u) << report.dump();
  EXPECT_EQ(report["results"][0].dump(), R"({"name":"1st","ok":true,"tools":2})");
  EXPECT_EQ(report["results"][1]["name"], "2nd");
  EXPECT_EQ(report["results"][1]["ok"], false);
  EXPECT_TRUE(report["results"][1]["error"].get<std::string>().starts_with("起不来（命令 `velmo-no-such-server`）："));
  EXPECT_EQ(report["results"][2].dump(), R"({"name":"3rd","ok":true,"tools":0})");
  EXPECT_EQ(report["problems"].dump(), R"(["服务「off」的 command 得是字符串（程序名或绝对路径），现在写的是数字"])");
  // There are two entries because "2nd" never gets as far as initialize. If "1st" were still
  // running when "3rd" began, the second number would be 2.
  EXPECT_EQ(live_at_start, (std::vector<size_t>{1, 1}));
  EXPECT_EQ(live_mcp_jobs(), 0u);
}

TEST_F(McpCommands, TestReportsRealServersInNameOrder) {
  // These are real servers run by node. The tool counts expected below, 14 and 9, belong to the
  // installed packages and may need changing when those are updated.
  const std::string peers = VELMO_TEST_PEERS "/@modelcontextprotocol/";
  const fs::path dir = fs::canonical(test::fresh_dir("mem"));
  // "memory" is written first but "fs" is expected first, so the results follow the names and not
  // the order here. The memory file is put in the case's own folder.
  write_config({{"memory",
                 {{"command", "node"},
                  {"args", {peers + "server-memory/dist/index.js"}},
                  {"env", {{"MEMORY_FILE_PATH", (dir / "memory.jsonl").string()}}}}},
                {"fs", {{"command", "node"}, {"args", {peers + "server-filesystem/dist/index.js", dir.string()}}}}});
  McpOptions quick;
  quick.log = nullptr;
  quick.limits.grace = std::chrono::milliseconds(100);
  EXPECT_EQ(mcp_test_command(quick)->dump(),
            R"({"problems":[],"results":[{"name":"fs","ok":true,"tools":14},{"name":"memory","ok":true,"tools":9}]})");
  EXPECT_EQ(live_mcp_jobs(), 0u);
}

}  // namespace
}  // namespace velmo
