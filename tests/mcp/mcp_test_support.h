/*
 * Collects log lines so that a test can wait for output that arrives from elsewhere, and builds
 * the configurations of the servers it starts. A test passes the sink or options of a log to the
 * code under test; lines are appended under the mutex and wake the waiting calls, which search
 * everything recorded so far. Polling covers conditions that no log line announces.
 */
#pragma once
// Shared pieces of the MCP tests: a log that records lines and waits for them, and the servers the
// tests start (the fake, the pinned npm servers).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/channel.h"
#include "mcp/config.h"

#if __has_include("mcp/server.h")
#include "mcp/server.h"
#endif

namespace velmo::test {

class LogLines {
 public:
  // The returned function keeps a bare `this`, so the log object must outlive whatever may still
  // call the sink.
  McpLog sink() {
    return [this](std::string_view line) {
      {
        std::lock_guard lk(mu_);
        lines_.emplace_back(line);
      }
      // Notifying after the inner scope has released the mutex lets a woken waiter take it
      // straight away.
      cv_.notify_all();
    };
  }
#if __has_include("mcp/server.h")
  McpOptions options() {
    McpOptions o;
    o.log = sink();
    return o;
  }
#endif
  // The whole line must match, including its trailing newline if it was logged with one. A line
  // recorded before the call counts too.
  bool wait_for_line(const std::string& line, std::chrono::seconds wait = std::chrono::seconds(30)) {
    return wait_until([&](const std::string& l) { return l == line; }, wait);
  }
  bool wait_for_prefix(const std::string& prefix, std::chrono::seconds wait = std::chrono::seconds(30)) {
    return wait_until([&](const std::string& l) { return l.starts_with(prefix); }, wait);
  }
  bool wait_for_part(const std::string& part, std::chrono::seconds wait = std::chrono::seconds(30)) {
    return wait_until([&](const std::string& l) { return l.find(part) != std::string::npos; }, wait);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  // `match` runs with `mu_` held, so it must not call back into this object.
  bool wait_until(const std::function<bool(const std::string&)>& match, std::chrono::seconds wait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [&] { return std::any_of(lines_.begin(), lines_.end(), match); });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Polls `pred` until it holds (at most 30 s).
inline bool wait_for(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    // The deadline is checked after a failed try, so `pred` runs at least once; a `pred` that
    // blocks is not interrupted.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

#ifdef VELMO_FAKE_MCP
inline ServerConfig fake_mcp(std::vector<std::string> args) {
  ServerConfig c;
  c.command = VELMO_FAKE_MCP;
  c.args = std::move(args);
  return c;
}
#endif

#ifdef VELMO_TEST_PEERS
// The node_modules folder of tests/peers.
inline std::string peers_dir() { return VELMO_TEST_PEERS; }
// `node …/@modelcontextprotocol/{package}/dist/index.js args…`.
inline ServerConfig peer_server(const std::string& package, std::vector<std::string> args) {
  ServerConfig c;
  c.command = "node";
  c.args = {peers_dir() + "/@modelcontextprotocol/" + package + "/dist/index.js"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}
#endif

}  // namespace velmo::test
