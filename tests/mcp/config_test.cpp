/*
 * Checks how the text of mcp.json becomes a list of servers and a list of problems, and which path
 * the file is read from. Most tests write a file, load it and compare both lists, so the wording
 * and order of the problems are fixed here too. A problem with the file itself leaves no servers,
 * while a problem in one entry drops that entry and keeps the others. The path test goes through a
 * child entry, which sets the data root and returns what it saw as one string.
 */
#include "mcp/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/data_root.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Goes through a real file, so reading and decoding are tested along with parsing. The path is not
// returned: tests that expect it in a problem text write their own file.
LoadedMcpConfig load_text(const std::string& text) {
  const fs::path p = test::fresh_dir("mcpcfg") / "mcp.json";
  test::write_file(p, text);
  return load_mcp_config_from(p);
}

// Keeps the order of c.servers, so callers can check sorting as well as membership.
std::vector<std::string> names(const LoadedMcpConfig& c) {
  std::vector<std::string> out;
  for (const auto& [n, _] : c.servers) out.push_back(n);
  return out;
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// JSON text of an array of n strings: args_of(2, 1) gives ["a","a"]. The comma goes before every
// item but the first, since a trailing one would be a parse error.
std::string args_of(size_t n, size_t bytes_each) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += fmt::format("{}\"{}\"", i ? "," : "", std::string(bytes_each, 'a'));
  return out + "]";
}

TEST(McpConfig, MissingEmptyAndBlankFilesAreEmptyConfigurations) {
  // Here the directory is missing as well as the file, and that is still no problem.
  const LoadedMcpConfig missing = load_mcp_config_from(test::fresh_dir("none") / "no" / "mcp.json");
  EXPECT_THAT(missing.servers, IsEmpty());
  EXPECT_THAT(missing.problems, IsEmpty());
  // Blank includes the ideographic space U+3000, not just ASCII white space.
  for (const std::string text : {"", "\n\r\n\n", " \t\u3000\n"}) {
    const LoadedMcpConfig c = load_text(text);
    EXPECT_THAT(c.servers, IsEmpty()) << text;
    EXPECT_THAT(c.problems, IsEmpty()) << text;
  }
}

TEST(McpConfig, FileLevelProblemsStandAlone) {
  const fs::path dir = test::fresh_dir("lvl");
  fs::create_directories(dir / "mcp.json");
  EXPECT_THAT(load_mcp_config_from(dir / "mcp.json").problems,
              ElementsAre(fmt::format("读不了 {}：Is a directory (os error 21)", (dir / "mcp.json").string())));

  const fs::path bad = test::fresh_dir("utf") / "mcp.json";
  // The byte 0xFF never occurs in UTF-8, so this counts as a failed read and not as bad JSON.
  test::write_file(bad, "{\"mcpServers\": {\"a\xff\": {\"command\": \"x\"}}}");
  EXPECT_THAT(load_mcp_config_from(bad).problems,
              ElementsAre(fmt::format("读不了 {}：stream did not contain valid UTF-8", bad.string())));

  struct Case {
    std::string text;
    std::string tail;  // after "{path} "
  };
  // The outer object is one level and the 127 arrays make 128, one too many. The text before the
  // first bracket is 24 characters long, so the bracket that goes too deep stands at column 24 +
  // 127 = 151.
  const std::string deep128 = "{\"mcpServers\": {}, \"x\": " + repeat("[", 127) + repeat("]", 127) + "}";
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF{\"mcpServers\": {}}", "不是合法的 JSON（第 1 行）：expected value at line 1 column 1"},
      {"{\"mcpServers\": {},\n}", "不是合法的 JSON（第 2 行）：trailing comma at line 2 column 1"},
      {"{\"mcpServers\": {}} x", "不是合法的 JSON（第 1 行）：trailing characters at line 1 column 20"},
      {deep128, "不是合法的 JSON（第 1 行）：recursion limit exceeded at line 1 column 151"},
      {"{}", "里没有 mcpServers 这一项（应该是一个对象，像 {\"mcpServers\": {...}}）"},
      {"[]", "里没有 mcpServers 这一项（应该是一个对象，像 {\"mcpServers\": {...}}）"},
      {"{\"servers\": {}}", "里没有 mcpServers 这一项（应该是一个对象，像 {\"mcpServers\": {...}}）"},
      {"{\"mcpServers\": []}", "里没有 mcpServers 这一项（应该是一个对象，像 {\"mcpServers\": {...}}）"},
  };
  // Each case needs its own path at hand, because the expected problem begins with it.
  for (const auto& c : cases) {
    const fs::path p = test::fresh_dir("lvl") / "mcp.json";
    test::write_file(p, c.text);
    const LoadedMcpConfig got = load_mcp_config_from(p);
    EXPECT_THAT(got.servers, IsEmpty());
    EXPECT_THAT(got.problems, ElementsAre(p.string() + " " + c.tail)) << c.text;
  }
  // 127 levels are still accepted.
  const std::string deep127 = "{\"mcpServers\": {}, \"x\": " + repeat("[", 126) + repeat("]", 126) + "}";
  EXPECT_THAT(load_text(deep127).problems, IsEmpty());
  EXPECT_THAT(load_text("{\"mcpServers\": {}}").problems, IsEmpty());
}

// A pipe in the file's place has no writer: reading it would never end. It is a read failure at once.
TEST(McpConfig, APipeInTheFilesPlaceIsAReadFailure) {
  const fs::path p = test::fresh_dir("fifo") / "mcp.json";
  // Must succeed for the test to mean anything: with nothing at the path, the load would give an
  // empty configuration without problems.
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  const LoadedMcpConfig got = load_mcp_config_from(p);
  EXPECT_TRUE(got.servers.empty());
  // Stops the test here on a wrong count, since the next line reads element 0.
  ASSERT_EQ(got.problems.size(), 1u);
  EXPECT_TRUE(got.problems[0].starts_with("读不了 " + p.string() + "：")) << got.problems[0];
}

TEST(McpConfig, ServersInByteOrderLaterDuplicateWinsFieldsRead) {
  // Unknown keys, "other" at the top and "extra" in an entry, are ignored without a problem. Byte
  // order puts "A" (0x41) before "a" (0x61).
  const LoadedMcpConfig c = load_text(R"({"other": 1, "mcpServers": {
    "b": {"command": "x"},
    "A": {"command": "y", "args": ["1", "二"], "env": {"K": "", "L": "v"}, "cwd": "/w", "extra": true},
    "a": {"command": "first"},
    "a": {"command": "later", "cwd": null, "enabled": true}}})");
  EXPECT_THAT(c.problems, IsEmpty());
  EXPECT_THAT(names(c), ElementsAre("A", "a", "b"));
  ServerConfig a;
  a.command = "y";
  a.args = {"1", "二"};
  // A variable with an empty value is kept, not dropped.
  a.env = {{"K", ""}, {"L", "v"}};
  a.cwd = "/w";
  EXPECT_EQ(c.servers[0].second, a);
  EXPECT_EQ(c.servers[1].second.command, "later");
  // A null cwd reads the same as no cwd, whereas null for args is a problem.
  EXPECT_EQ(c.servers[1].second.cwd, std::nullopt);
}

TEST(McpConfig, EntryProblems) {
  struct Case {
    std::string name;  // JSON text of the key
    std::string entry;
    std::string problem;  // empty: accepted
  };
  const std::string cn40 = repeat("文", 40);
  // The two length limits count differently. A name is measured in characters: 40 of the
  // three-byte 文 pass and 41 fail. An argument is measured in bytes, although its message says 字符:
  // 1366 times 长 is 4098 bytes, over 4096. That limit holds for each argument, not the sum, so two
  // of 4096 bytes pass.
  const std::vector<Case> cases = {
      {"\"s\"", "[]", "服务「s」应该是一个对象（像 {\"command\": \"…\"}），现在写的是数组"},
      {"\"s\"", "3", "服务「s」应该是一个对象（像 {\"command\": \"…\"}），现在写的是数字"},
      {"\"s\"", "{}", "服务「s」没写 command —— 得告诉客户端跑哪个程序"},
      {"\"s\"", "{\"command\": true}", "服务「s」的 command 得是字符串（程序名或绝对路径），现在写的是true/false"},
      {"\"s\"", "{\"command\": \"x\", \"args\": null}", "服务「s」的 args 得是数组（像 [\"…\", \"…\"]），现在写的是null"},
      {"\"s\"", "{\"command\": \"x\", \"args\": [\"a\", 1]}", "服务「s」的 args 里有一项不是字符串"},
      {"\"s\"", "{\"command\": \"x\", \"env\": []}", "服务「s」的 env 得是对象（像 {\"名字\": \"值\"}），现在写的是数组"},
      {"\"s\"", "{\"command\": \"x\", \"env\": {\"A\": 1}}", "服务「s」的 env 里有一项的值不是字符串"},
      {"\"s\"", "{\"command\": \"x\", \"cwd\": 5}", "服务「s」的 cwd 得是字符串（目录路径）"},
      {"\"s\"", "{\"command\": \"x\", \"enabled\": \"no\"}", "服务「s」的 enabled 得是 true 或 false"},
      // A disabled entry is still read, but not checked further.
      {"\"s\"", "{\"command\": \"x\", \"enabled\": false, \"args\": \"y\"}",
       "服务「s」的 args 得是数组（像 [\"…\", \"…\"]），现在写的是字符串"},
      {"\"  \"", "{\"command\": \"\", \"enabled\": false}", ""},
      {"\"  \"", "{\"command\": \"x\"}", "服务名不能为空"},
      {"\"" + cn40 + "\"", "{\"command\": \"x\"}", ""},
      {"\"" + cn40 + "文\"", "{\"command\": \"x\"}", "服务名太长（41 个字符，上限 40）"},
      {"\"a\\tb\"", "{\"command\": \"x\"}", "服务名里有控制字符：\"a\\tb\""},
      {"\"a\\u0007\\u009b\"", "{\"command\": \"x\"}", "服务名里有控制字符：\"a\\u{7}\\u{9b}\""},
      {"\"s\"", "{\"command\": \" \\u3000\"}", "服务「s」没写 command"},
      {"\"s\"", "{\"command\": \"x\", \"args\": " + args_of(64, 1) + "}", ""},
      {"\"s\"", "{\"command\": \"x\", \"args\": " + args_of(65, 1) + "}", "服务「s」参数太多（65 个，上限 64）"},
      {"\"s\"", "{\"command\": \"x\", \"args\": " + args_of(2, 4096) + "}", ""},
      {"\"s\"", "{\"command\": \"x\", \"args\": [\"a\", \"" + std::string(4097, 'b') + "\"]}",
       "服务「s」有个参数过长（4097 字符）"},
      {"\"s\"", "{\"command\": \"x\", \"args\": [\"" + repeat("长", 1366) + "\"]}", "服务「s」有个参数过长（4098 字符）"},
      {"\"s\"", "{\"command\": \"x\", \"env\": {\"A=B\": \"1\"}}", "服务「s」的环境变量名不合法：\"A=B\""},
      {"\"s\"", "{\"command\": \"x\", \"env\": {\"\": \"1\"}}", "服务「s」的环境变量名不合法：\"\""},
      {"\"s\"", "{\"command\": \"x\", \"env\": {\"A\\u0000\": \"1\"}}", "服务「s」的环境变量名不合法：\"A\\0\""},
      {"\"s\"", "{\"command\": \"x\", \"env\": {\"TOKEN\": \"a\\u0000b\"}}", "服务「s」的环境变量 TOKEN 的值里有空字符"},
  };
  for (const auto& c : cases) {
    // The name is pasted in as it stands, so it must bring its own quotes and escapes.
    const LoadedMcpConfig got = load_text("{\"mcpServers\": {" + c.name + ": " + c.entry + "}}");
    // Only the problems are checked for an accepted entry, since a disabled one gives no problem
    // but is not listed as a server either.
    if (c.problem.empty()) {
      EXPECT_THAT(got.problems, IsEmpty()) << c.entry;
    } else {
      EXPECT_THAT(got.problems, ElementsAre(c.problem)) << c.entry;
      EXPECT_THAT(got.servers, IsEmpty()) << c.entry;
    }
  }
}

TEST(McpConfig, OneProblemPerEntryOthersStillRead) {
  // Entries "a" and "b" each have two mistakes, and only the one about command is reported.
  // Problems come in name order, "a" before "b", although the file has them the other way round.
  // The disabled "d" shows up in neither list.
  const LoadedMcpConfig c = load_text(R"({"mcpServers": {
    "c": {"command": "ok"},
    "b": {"command": 1, "args": 2},
    "a": {"args": [1]},
    "d": {"command": "off", "enabled": false}}})");
  EXPECT_THAT(names(c), ElementsAre("c"));
  EXPECT_THAT(c.problems, ElementsAre("服务「a」没写 command —— 得告诉客户端跑哪个程序",
                                      "服务「b」的 command 得是字符串（程序名或绝对路径），现在写的是数字"));
}

// The order matters: the first path must be taken before set_data_root, the second after it. The
// at(0) on the names throws if no server was loaded from the new root.
const test::ChildEntry kPathEntry("mcp-config-path", [](const std::vector<std::string>& a) {
  std::string out = mcp_config_path().string();
  set_data_root(a.at(0));
  out += "|" + mcp_config_path().string();
  out += "|" + names(load_mcp_config()).at(0);
  return out;
});

TEST(McpConfig, PathIsInTheDataRootItselfAndDotBeforeIt) {
  const fs::path root = test::fresh_dir("root");
  test::write_file(root / "mcp.json", R"({"mcpServers": {"fs": {"command": "x"}}})");
  // The name must match the one kPathEntry is registered under. The three parts are the path
  // before the root is set, the path after it, and the server found there.
  EXPECT_EQ(test::run_child_entry("mcp-config-path", {root.string()}),
            fmt::format("./mcp.json|{}|fs", (root / "mcp.json").string()));
}

}  // namespace
}  // namespace velmo
