// velmo-fake-mcp: an MCP server on standard input and output for what no real server does.
//
//   velmo-fake-mcp MODE [--init JSON] [--list JSON] [--list-file PATH] [--list-error JSON] [--echo 1]
//
// Modes: "serve" answers the handshake and the tool calls below; "silent" reads and never answers;
// "exit" writes "起不来了" to standard error and exits with code 3 at once.
// --init replaces the "initialize" result, --list the "tools/list" result (--list-file: read from
// that file, for lists longer than an argument may be); --list-error answers
// "tools/list" with that error object; --echo 1 writes every line it reads to standard error as
// "got: {line}".
//
// Tools of "serve" (the name of a "tools/call" decides; "arguments" are echoed where it says so):
//   echo            result {"content":[{"type":"text","text": compact arguments}]}
//   hold            never answered
//   die             "要退出了" on standard error, then exit 1
//   leave           answered, then exit 0 after 100 ms
//   deaf            answered, then standard input is never read again
//   stderr25        "line 1" .. "line 25" on standard error, then answered
//   flood           answered; then 100 MiB of standard-error lines and one 1 MiB line without break
//   grandchild      starts a detached grandchild (own session) that sleeps; answers its pid as text
//   reply-id-string the reply carries the id as a string
//   result-and-error, error-null, code-fraction, no-message-32601: error replies of those shapes
//   late            answered 400 ms later; second: answered twice
//   crlf            the reply ends with CR LF
//   noise           a blank line, a 300-character non-JSON line, a line of invalid UTF-8, "[1,2]",
//                   "5", three notifications (message with params, without, tools list changed),
//                   then the answer
//   ask             sends the server requests ping (id "s1") and sampling/createMessage (id 7),
//                   reads the two replies and answers them as two text pieces
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {

std::mutex out_mu;

void write_raw(const std::string& bytes) {
  std::lock_guard lk(out_mu);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}
void send(const Json& v) { write_raw(v.dump() + "\n"); }
void err_line(const std::string& s) {
  std::string line = s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}
Json reply(const Json& id, Json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }
Json text_result(const std::string& text) {
  return {{"content", Json::array({{{"type", "text"}, {"text", text}}})}};
}

bool read_line(std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); }

void flood() {
  const std::string line(1023, 'x');
  for (size_t written = 0; written < (100u << 20); written += 1024) err_line(line);
  err_line(std::string(1u << 20, 'y'));
  err_line("flood done");
}

void call(const Json& msg) {
  const Json& id = msg["id"];
  const std::string tool = msg["params"].value("name", "");
  const Json args = msg["params"].contains("arguments") ? msg["params"]["arguments"] : Json::object();
  if (tool == "echo") {
    send(reply(id, text_result(args.dump())));
  } else if (tool == "hold") {
  } else if (tool == "die") {
    err_line("要退出了");
    std::_Exit(1);
  } else if (tool == "leave") {
    send(reply(id, text_result("bye")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::_Exit(0);
  } else if (tool == "deaf") {
    send(reply(id, text_result("deaf now")));
    for (;;) pause();
  } else if (tool == "stderr25") {
    for (int i = 1; i <= 25; ++i) err_line("line " + std::to_string(i));
    send(reply(id, text_result("ok")));
  } else if (tool == "flood") {
    send(reply(id, text_result("flooding")));
    std::thread(flood).detach();
  } else if (tool == "grandchild") {
    int fds[2];
    if (pipe(fds) != 0) std::_Exit(9);
    if (fork() == 0) {
      setsid();
      const pid_t g = fork();
      if (g == 0) {
        close(fds[0]);
        close(fds[1]);
        for (int fd = 0; fd < 3; ++fd) close(fd);
        for (;;) pause();
      }
      [[maybe_unused]] ssize_t n = write(fds[1], &g, sizeof g);
      std::_Exit(0);
    }
    pid_t g = -1;
    [[maybe_unused]] ssize_t n = read(fds[0], &g, sizeof g);
    send(reply(id, text_result(std::to_string(g))));
  } else if (tool == "reply-id-string") {
    send(reply(id.dump(), Json::object()));
  } else if (tool == "result-and-error") {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::object()}, {"error", {{"code", 5}, {"message", "m"}}}});
  } else if (tool == "error-null") {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", nullptr}});
  } else if (tool == "code-fraction") {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", 1.5}, {"message", "半个"}}}});
  } else if (tool == "no-message-32601") {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}}}});
  } else if (tool == "late") {
    std::thread([id] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      send(reply(id, text_result("late")));
    }).detach();
  } else if (tool == "second") {
    send(reply(id, text_result("first")));
    send(reply(id, text_result("second")));
  } else if (tool == "crlf") {
    write_raw(reply(id, text_result("crlf")).dump() + "\r\n");
  } else if (tool == "noise") {
    write_raw("   \n");
    write_raw(std::string(300, 'n') + "\n");
    write_raw("bad \xff\xfe bytes\n");
    write_raw("[1,2]\n5\n");
    send({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}, {"data", "你好"}}}});
    send({{"jsonrpc", "2.0"}, {"method", "notifications/message"}});
    send({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
    send(reply(id, text_result("after noise")));
  } else if (tool == "ask") {
    send({{"jsonrpc", "2.0"}, {"id", "s1"}, {"method", "ping"}});
    send({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "sampling/createMessage"}, {"params", Json::object()}});
    Json pieces = Json::array();
    std::string line;
    for (int i = 0; i < 2 && read_line(line); ++i) pieces.push_back({{"type", "text"}, {"text", line}});
    send(reply(id, {{"content", pieces}}));
  } else {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32602}, {"message", "unknown tool " + tool}}}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "serve";
  Json init = {{"protocolVersion", "2025-06-18"},
               {"capabilities", {{"tools", Json::object()}}},
               {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
  Json list = {{"tools", Json::array({{{"name", "echo"}, {"description", "echoes"}},
                                      {{"name", "hold"}, {"inputSchema", {{"type", "object"}}}}})}};
  Json list_error;
  bool echo = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--init") init = Json::parse(argv[i + 1]);
    if (opt == "--list") list = Json::parse(argv[i + 1]);
    if (opt == "--list-file") list = Json::parse(std::ifstream(argv[i + 1]));
    if (opt == "--list-error") list_error = Json::parse(argv[i + 1]);
    if (opt == "--echo") echo = true;
  }
  if (mode == "exit") {
    err_line("起不来了");
    return 3;
  }
  std::string line;
  while (read_line(line)) {
    if (echo) err_line("got: " + line);
    if (mode == "silent") continue;
    Json msg = Json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("id") || !msg.contains("method")) continue;
    const std::string method = msg["method"];
    if (method == "initialize") {
      send(reply(msg["id"], init));
    } else if (method == "tools/list") {
      if (!list_error.is_null())
        send({{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", list_error}});
      else
        send(reply(msg["id"], list));
    } else if (method == "tools/call") {
      call(msg);
    } else {
      send({{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", {{"code", -32601}, {"message", method}}}});
    }
  }
  return 0;
}
