// velmo_mcp_roundtrip MODE WARMUP COUNT NODE_MODULES
//
// Starts a fresh server-everything (stdio) and times COUNT sequential "tools/call" of "echo" after
// WARMUP untimed ones. MODE:
//   floor     a bare loop: write a prepared request line, read lines until its reply (the server's own time)
//   request   McpChannel::request, as mcp_request does it
//   registry  call_mcp_tool of the agent, through the session's registered server set
// Prints one line: {"mode":…,"p50_us":…,"p99_us":…,"mean_us":…}.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/mcp_launch.h"
#include "agent/tool_round.h"
#include "core/json.h"
#include "mcp/registry.h"
#include "mcp/server.h"
#include "platform/child_process.h"

using namespace velmo;
using Clock = std::chrono::steady_clock;

namespace {

// Measures one echo call at a time over three client paths to the same server command. main picks
// the path, starts a server for it and hands time_calls a closure that sends one request and waits
// for its reply. The latencies come back in microseconds and are sorted for the percentiles. The
// floor path spells these arguments out in its own request text, so a change here must be made
// there too.
const Json kArgs = Json{{"message", "hello"}};

ServerConfig everything(const std::string& modules) {
  ServerConfig c;
  c.command = "node";
  c.args = {modules + "/@modelcontextprotocol/server-everything/dist/index.js", "stdio"};
  return c;
}

// The bare client: blocking reads of whole lines.
struct Bare {
  // Named from the server's side: in is its stdin, which we write, and out its stdout, which we
  // read. There is no destructor, so main closes both.
  int in = -1, out = -1;
  std::string buf;
  void write_line(const std::string& line) {
    size_t off = 0;
    while (off < line.size()) {
      // A pipe may take only part of the line, so off marks where the next write goes on.
      const ssize_t n = ::write(in, line.data() + off, line.size() - off);
      if (n > 0) off += static_cast<size_t>(n);
    }
  }
  std::string read_line() {
    for (;;) {
      // One read can bring several lines, so what is buffered is used up before reading again.
      // Bytes after the newline stay in buf for the next call.
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      char tmp[65536];
      const ssize_t n = ::read(out, tmp, sizeof tmp);
      if (n <= 0) {
        pollfd p{out, POLLIN, 0};
        // Zero bytes means the server closed its output. After a failed read, poll waits up to 20
        // s for data; both endings give an empty line.
        if (n == 0 || ::poll(&p, 1, 20000) <= 0) return {};
        continue;
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  // Reads until the reply whose line starts the way ours do (the server echoes the id).
  void await(uint64_t id) {
    // The needle for 2 would also match "id":20, but ids rise by one with a single call
    // outstanding, so no higher id has been sent yet.
    const std::string needle = fmt::format("\"id\":{}", id);
    for (;;) {
      const std::string line = read_line();
      if (line.empty() && buf.empty()) return;
      // The server's own requests can carry the same id number; they have a "method" member, which
      // a reply lacks.
      if (line.find(needle) != std::string::npos && line.find("\"method\"") == std::string::npos) return;
    }
  }
};

template <class Call>
std::vector<double> time_calls(int warmup, int count, Call&& call) {
  for (int i = 0; i < warmup; ++i) call();
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    call();
    // The clock is read before push_back runs, so storing the sample is not timed.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: velmo_mcp_roundtrip floor|request|registry WARMUP COUNT NODE_MODULES\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int warmup = std::stoi(argv[2]);
  const int count = std::stoi(argv[3]);
  const ServerConfig cfg = everything(argv[4]);
  McpOptions quiet;
  quiet.log = nullptr;
  std::vector<double> us;

  if (mode == "floor") {
    platform::ChildCommand cmd;
    cmd.program = cfg.command;
    cmd.args = cfg.args;
    cmd.in = platform::StreamMode::Pipe;
    cmd.out = platform::StreamMode::Pipe;
    // Nothing here reads the server's stderr; an unread pipe could fill up and block it.
    cmd.err = platform::StreamMode::Null;
    auto child = platform::spawn_in_job(cmd);
    if (!child) {
      std::fprintf(stderr, "%s\n", child.error().c_str());
      return 1;
    }
    Bare b{child->take_stdin(), child->take_stdout(), {}};
    b.write_line(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"bare","version":"1"},"protocolVersion":"2025-06-18"}})"
                 "\n");
    // MCP wants the initialize reply before the initialized notification, which has no id and gets
    // no reply.
    b.await(1);
    b.write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"
                 "\n");
    // Id 1 went to initialize. With WARMUP 10 and COUNT 100, ids 2 to 11 are untimed and 12 to 111
    // timed.
    uint64_t id = 2;
    us = time_calls(warmup, count, [&] {
      b.write_line(fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"tools/call","params":{{"arguments":{{"message":"hello"}},"name":"echo"}}}})"
                               "\n",
                               id));
      // Waits for the id just sent, then moves on to the next.
      b.await(id++);
    });
    ::close(b.in);
    ::close(b.out);
  } else if (mode == "request") {
    auto server = spawn_mcp_server("everything", cfg, quiet);
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().c_str());
      return 1;
    }
    us = time_calls(warmup, count, [&] {
      auto r = server->channel().request("tools/call", Json{{"name", "echo"}, {"arguments", kArgs}}, std::chrono::seconds(120));
      // A failed call is only reported; its time still counts as a sample.
      if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    });
  } else if (mode == "registry") {
    LoadedMcpConfig config;
    config.servers.emplace_back("everything", cfg);
    auto set = start_mcp_servers("bench", config, quiet);
    if (set->servers.empty()) return 1;
    us = time_calls(warmup, count, [&] {
      // The tool name contains the server name registered above, and "bench" is the session given
      // at start and stop; they must agree.
      const ToolOutcome o = call_mcp_tool("bench", "mcp__everything__echo", kArgs);
      if (o.is_error) std::fprintf(stderr, "%s\n", o.text.c_str());
    });
    stop_session_mcp("bench", quiet);
  } else {
    return 2;
  }
  std::sort(us.begin(), us.end());
  const double mean = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
  // Takes the sample at index q times the count, rounded down. For 10 samples, at(0.5) is us[5]
  // and at(0.99) is us[9].
  const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
  std::printf("{\"mode\":\"%s\",\"p50_us\":%.1f,\"p99_us\":%.1f,\"mean_us\":%.1f}\n", mode.c_str(), at(0.5), at(0.99), mean);
  return 0;
}
