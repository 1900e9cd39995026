// The memory it takes to read one server's long tool list, as a session's start reads it: a server
// (a shell reading canned replies) answers the greeting, then lists `tools` tools, each with a
// description and a small schema (200,000 by default: a list of about 58 MB on one line). Prints the
// list's size, the peak memory growth while the servers start and its multiple of the list.
//
//   mcp_tool_list_memory [tools, default 200000]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "../rss.h"
#include "mcp/registry.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

int run(long tools) {
  std::string dir_pattern = "/tmp/velmo-mcp-list-XXXXXX";
  if (::mkdtemp(dir_pattern.data()) == nullptr) return 1;
  const fs::path dir = dir_pattern;
  const fs::path greeting = dir / "greeting", list = dir / "list";
  {
    std::FILE* f = std::fopen(greeting.c_str(), "wb");
    if (!f) return 1;
    std::fputs(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
               R"("serverInfo":{"name":"big","version":"1"}}})" "\n",
               f);
    std::fclose(f);
    // Written a tool at a time, so the program holds none of it before the measure.
    f = std::fopen(list.c_str(), "wb");
    if (!f) return 1;
    std::fputs(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)", f);
    for (long i = 0; i < tools; ++i)
      std::fprintf(f,
                   R"(%s{"name":"record_tool_%07ld","description":"Reads record %ld of the store and returns it as )"
                   R"(text, its fields in order.","inputSchema":{"type":"object","properties":{"id":{"type":"string",)"
                   R"("description":"the record's id"},"limit":{"type":"integer","minimum":1}},"required":["id"]}})",
                   i == 0 ? "" : ",", i, i);
    std::fputs("]}}\n", f);
    std::fclose(f);
  }
  const double list_mb = static_cast<double>(fs::file_size(list)) / 1e6;

  ServerConfig server;
  server.command = "/bin/sh";
  server.args = {"-c", fmt::format("read -r a; cat '{}'; read -r b; read -r c; cat '{}'; cat >/dev/null",
                                   greeting.string(), list.string())};
  LoadedMcpConfig config;
  config.servers.emplace_back("big", server);
  McpOptions options;
  options.limits.list_tools = std::chrono::minutes(5);
  options.log = [](std::string_view) {};

  const long base_kib = bench::rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  auto set = start_mcp_servers("bench", config, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long growth_kib = bench::peak_rss_kib() - base_kib;
  fmt::print("a list of {} tools, {:.1f} MB on one line: read in {:.2f} s, {} tools offered\n", tools, list_mb,
             seconds, set->tools.size());
  fmt::print("peak memory growth {:.1f} MB = {:.2f}x the list\n", growth_kib / 1024.0,
             growth_kib * 1024.0 / 1e6 / list_mb);
  if (auto taken = take_mcp_servers("bench")) stop_mcp_servers(*taken, options);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return set->tools.empty() ? 1 : 0;
}

}  // namespace
}  // namespace velmo

int main(int argc, char** argv) {
  const long tools = argc > 1 ? std::atol(argv[1]) : 200000;
  return velmo::run(tools > 0 ? tools : 200000);
}
