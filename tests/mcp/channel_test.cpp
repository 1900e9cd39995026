#include "mcp/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp_test_support.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using test::LogLines;

// The server's side of the three pipes, driven by the test.
class PipePeer {
 public:
  PipePeer() {
    for (int* p : {in_, out_, err_}) EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  }
  ~PipePeer() {
    for (int fd : {in_[0], out_[1], err_[1]})
      if (fd >= 0) ::close(fd);
  }
  std::unique_ptr<McpChannel> open(LogLines& log, const std::string& name = "srv") {
    auto ch = std::make_unique<McpChannel>(name, in_[1], out_[0], err_[0], log.sink());
    return ch;
  }
  // One line the client wrote (without its line feed); empty after 20 s without one.
  std::string read_line() {
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{in_[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return {};
      char buf[65536];
      const ssize_t n = ::read(in_[0], buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  void out(const std::string& bytes) { write_all(out_[1], bytes); }
  void err(const std::string& bytes) { write_all(err_[1], bytes); }
  void close_out() { close_fd(out_[1]); }
  void close_err() { close_fd(err_[1]); }
  void close_in() { close_fd(in_[0]); }

 private:
  static void write_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int in_[2]{-1, -1}, out_[2]{-1, -1}, err_[2]{-1, -1};
  std::string buffer_;
};

std::future<std::expected<Json, std::string>> request_async(McpChannel& ch, std::string method, Json params = {},
                                                            std::chrono::milliseconds timeout = 20s,
                                                            const std::atomic<bool>* stop = nullptr) {
  return std::async(std::launch::async, [&ch, method, params, timeout, stop] {
    return ch.request(method, params, timeout, stop);
  });
}

TEST(McpChannel, RequestsAreSortedCompactLinesWithCountingIdsAndRepliesMatchById) {
  LogLines log;
  PipePeer peer;
  auto ch = peer.open(log);
  auto first = request_async(*ch, "tools/call", Json{{"name", "t"}, {"arguments", {{"z", 1}, {"a", "中"}}}});
  EXPECT_EQ(peer.read_line(),
            R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":"中","z":1},"name":"t"}})");
  auto second = request_async(*ch, "other", Json::object());
  EXPECT_EQ(peer.read_line(), R"({"id":2,"jsonrpc":"2.0","method":"other","params":{}})");
  // Answered in the other order; a reply without "result" gives null.
  peer.out("{\"jsonrpc\":\"2.0\",\"id\":2}\n");
  peer.out("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n");
  EXPECT_EQ(second.get(), Json());
  EXPECT_EQ(first.get(), (Json{{"ok", true}}));
  EXPECT_EQ(ch->next_id(), 3u);
}

TEST(McpChannel, ErrorRepliesBecomeTheirTexts) {
  struct Case {
    std::string error;  // JSON of the "error" member; the reply also carries "result" when it begins with +
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"code":-32700,"message":"坏了"})", "它收到的不是合法 JSON（坏了）"},
      {R"({"code":-32602,"message":"缺 path"})", "参数不对（缺 path）"},
      {R"({"code":-32601})", "它不认识这个方法（（没说原因））"},
      {R"({"code":1.5,"message":"m"})", "它报了个错：m（代码 0）"},
      {R"({"message":"m"})", "它报了个错：m（代码 0）"},
      {R"({"code":9223372036854775808,"message":"m"})", "它报了个错：m（代码 0）"},
      {R"({"code":-7,"message":3})", "它报了个错：（没说原因）（代码 -7）"},
      {"null", "它报了个错：（没说原因）（代码 0）"},
      {"{}", "它报了个错：（没说原因）（代码 0）"},
      {R"("text")", "它报了个错：（没说原因）（代码 0）"},
      {R"(+{"code":5,"message":"m"})", "它报了个错：m（代码 5）"},
  };
  LogLines log;
  PipePeer peer;
  auto ch = peer.open(log);
  for (const auto& c : cases) {
    auto pending = request_async(*ch, "m");
    const Json sent = Json::parse(peer.read_line());
    const bool with_result = c.error.starts_with('+');
    const std::string error = with_result ? c.error.substr(1) : c.error;
    peer.out(fmt::format("{{\"id\":{},{}\"error\":{}}}\n", sent["id"].dump(), with_result ? "\"result\":{}," : "", error));
    EXPECT_EQ(pending.get(), std::unexpected(c.text)) << c.error;
  }
}

TEST(McpChannel, OddLinesAreLoggedOrSkippedAndTheChannelStaysUp) {
  LogLines log;
  PipePeer peer;
  auto ch = peer.open(log, "odd");
  // A reply whose id is the text "1" matches no key: logged, and the request it names fails at once.
  auto by_text = request_async(*ch, "m", {}, 20s);
  peer.read_line();
  peer.out("{\"id\":\"1\",\"result\":{}}\n");
  EXPECT_EQ(by_text.get(), std::unexpected(std::string("应答读不懂（id 写成了 \"1\"）")));
  EXPECT_TRUE(log.wait_for_line("[mcp:odd] 收到一个没人认领的应答 id=\"1\"\n"));
  // Now late: the reply to the failed request 1 is unclaimed too.
  peer.out("{\"id\":1,\"result\":{}}\n");
  EXPECT_TRUE(log.wait_for_line("[mcp:odd] 收到一个没人认领的应答 id=1\n"));

  auto answered = request_async(*ch, "m");
  const std::string sent = peer.read_line();
  EXPECT_THAT(sent, HasSubstr("\"id\":2"));
  const std::string long_line(300, 'x');
  peer.out("   \t \n");
  peer.out(long_line + "\n");
  peer.out("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"data\":\"\xff\"}}\n");
  peer.out("[1,2]\n5\n");
  peer.out("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"level\":\"info\",\"data\":\"你好\"}}\n");
  peer.out("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n");
  peer.out("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n");
  peer.out("{\"id\":2,\"result\":\"crlf\"}\r\n");
  peer.out("{\"id\":2,\"result\":\"again\"}\n");
  EXPECT_EQ(answered.get(), Json("crlf"));
  EXPECT_TRUE(log.wait_for_line("[mcp:odd] 收到一个没人认领的应答 id=2\n"));
  const std::vector<std::string> lines = log.lines();
  const std::vector<std::string> expected = {
      "[mcp:odd] 收到一个没人认领的应答 id=\"1\"\n",
      "[mcp:odd] 收到一个没人认领的应答 id=1\n",
      "[mcp:odd] stdout 上有非 JSON 内容（规范不允许）：expected value at line 1 column 1 | " + std::string(200, 'x') + "\n",
      "[mcp:odd] stdout 上有非 JSON 内容（规范不允许）：stream did not contain valid UTF-8 | "
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"data\":\"\uFFFD\"}}\n",
      "[mcp:odd] 收到一条既没有 id 也没有 method 的消息\n",
      "[mcp:odd] 收到一条既没有 id 也没有 method 的消息\n",
      "[mcp:odd] {\"data\":\"你好\",\"level\":\"info\"}\n",
      "[mcp:odd] null\n",
      "[mcp:odd] 收到一个没人认领的应答 id=2\n",
  };
  EXPECT_EQ(lines, expected);
}

TEST(McpChannel, ServerRequestsAreAnsweredPingWithEmptyResultOthersRefused) {
  LogLines log;
  PipePeer peer;
  auto ch = peer.open(log);
  peer.out("{\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"ping\"}\n");
  EXPECT_EQ(peer.read_line(), R"({"id":"s1","jsonrpc":"2.0","result":{}})");
  peer.out("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"sampling/createMessage\",\"params\":{}}\n");
  EXPECT_EQ(peer.read_line(),
            R"({"error":{"code":-32601,"message":"客户端（velmo）没实现 sampling/createMessage，请用别的方式完成"},"id":7,"jsonrpc":"2.0"})");
}

TEST(McpChannel, EndOfOutputFailsEveryWaitingRequestAtOnceAndEveryLaterOne) {
  LogLines log;
  PipePeer peer;
  auto ch = peer.open(log);
  auto a = request_async(*ch, "a", {}, 600s);
  auto b = request_async(*ch, "b", {}, 600s);
  peer.read_line();
  peer.read_line();
  peer.err("最后一句\n");
  peer.close_out();
  const std::string closed = "MCP 服务已经退出了";
  EXPECT_EQ(a.get(), std::unexpected(closed));
  EXPECT_EQ(b.get(), std::unexpected(closed));
  EXPECT_TRUE(ch->closed());
  EXPECT_EQ(ch->request("c", {}, 600s), std::unexpected(closed));
  EXPECT_TRUE(log.wait_for_line("[mcp:srv] 最后一句\n"));
  // The line is logged first, then kept.
  EXPECT_TRUE(test::wait_for([&] { return ch->stderr_tail().size() == 1; }));
  EXPECT_EQ(ch->failure_text("调工具 c 失败：" + closed),
            "MCP 服务「srv」：调工具 c 失败：MCP 服务已经退出了\n它自己最后说了：\n最后一句");
}

TEST(McpChannel, StderrTailKeepsTheLast20LinesCutAt8KiB) {
  LogLines log;
  PipePeer peer;
  auto ch = peer.open(log);
  EXPECT_EQ(ch->failure_text("x"), "MCP 服务「srv」：x");
  std::string lines;
  for (int i = 1; i <= 25; ++i) lines += fmt::format("line {}{}\n", i, i % 2 ? "\r" : "");
  peer.err(lines);
  EXPECT_TRUE(test::wait_for([&] { return !ch->stderr_tail().empty() && ch->stderr_tail().back() == "line 25"; }));
  EXPECT_TRUE(log.wait_for_line("[mcp:srv] line 25\n"));
  std::vector<std::string> want;
  for (int i = 6; i <= 25; ++i) want.push_back(fmt::format("line {}", i));
  EXPECT_EQ(ch->stderr_tail(), want);

  peer.err(std::string(10000, 'z') + "\n\nend\n");
  EXPECT_TRUE(test::wait_for([&] { return ch->stderr_tail().back() == "end"; }));
  const auto tail = ch->stderr_tail();
  ASSERT_EQ(tail.size(), 20u);
  EXPECT_EQ(tail[17], std::string(8192, 'z'));
  EXPECT_EQ(tail[18], "");
}

TEST(McpChannel, AStderrFloodReachesTheLogAtABoundedRateAndIsCounted) {
  LogLines log;
  PipePeer peer;
  auto ch = peer.open(log);
  constexpr uint64_t kLines = 200000;
  const std::string body(90, 'f');
  const auto started = std::chrono::steady_clock::now();
  std::string chunk;
  for (uint64_t i = 1; i <= kLines; ++i) {
    chunk += fmt::format("{} {}\n", body, i);
    if (chunk.size() > (1u << 16) || i == kLines) {
      peer.err(chunk);
      chunk.clear();
    }
  }
  peer.close_err();

  // Every line is either logged or counted in a summary (the last one comes when the output ends);
  // the logged ones stay within the budget.
  struct Count {
    uint64_t logged = 0, logged_bytes = 0, skipped = 0, summaries = 0;
  };
  const auto count = [&] {
    Count c;
    for (const std::string& line : log.lines()) {
      unsigned long long n = 0;
      if (std::sscanf(line.c_str(), "[mcp:srv] （stderr 输出太快，有 %llu 行没有打印）", &n) == 1) {
        c.skipped += n;
        ++c.summaries;
      } else if (line.starts_with("[mcp:srv] " + body)) {
        ++c.logged;
        c.logged_bytes += line.size() - std::string("[mcp:srv] \n").size() + kMcpStderrLineCost;
      }
    }
    return c;
  };
  ASSERT_TRUE(test::wait_for([&] {
    const Count c = count();
    return c.logged + c.skipped == kLines;
  }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const Count c = count();
  EXPECT_GT(c.skipped, 0u);
  EXPECT_LE(c.summaries, c.logged + 1);
  EXPECT_LE(static_cast<double>(c.logged_bytes), kMcpStderrLogBurst + kMcpStderrLogBytesPerSecond * seconds);
  // The tail still has the last lines.
  EXPECT_TRUE(test::wait_for([&] { return ch->stderr_tail().back() == fmt::format("{} {}", body, kLines); }));
}

TEST(McpChannel, StopFailsTheWaitWithinATick) {
  LogLines log;
  PipePeer peer;
  auto ch = peer.open(log);
  std::atomic<bool> stop{false};
  auto waiting = request_async(*ch, "m", {}, 600s, &stop);
  peer.read_line();
  stop.store(true);
  EXPECT_EQ(waiting.get(), std::unexpected(std::string("已停止")));
  // The reply that comes after the stop is nobody's.
  peer.out("{\"id\":1,\"result\":{}}\n");
  EXPECT_TRUE(log.wait_for_line("[mcp:srv] 收到一个没人认领的应答 id=1\n"));
}

TEST(McpChannel, WriteFailureIsReportedAndAStuckWriteNeverHangsTheOwner) {
  {
    LogLines log;
    PipePeer peer;
    auto ch = peer.open(log);
    peer.close_in();
    EXPECT_EQ(ch->request("m", {}, 600s), std::unexpected(std::string("写不进去：Broken pipe (os error 32)")));
    EXPECT_EQ(ch->write_message(Json::object(), 20s), std::unexpected(std::string("Broken pipe (os error 32)")));
  }
  {
    // The server never reads: a 1 MiB request fills the pipe, times out, and the channel still ends.
    LogLines log;
    PipePeer peer;
    auto ch = peer.open(log);
    EXPECT_EQ(ch->request("m", Json{{"big", std::string(1u << 20, 'b')}}, 300ms),
              std::unexpected(std::string("等了 0 秒没反应")));
    ch->wait_writes_done(50ms);  // bounded although the line is still being written
    ch.reset();
  }
}

// A reply that cannot be parsed fails the request whose id it names at once; junk naming no waiting
// request, and a reply without a readable id while several wait, leave the others to their replies.
TEST(McpChannel, AnUnreadableReplyFailsTheRequestItNamesAtOnce) {
  struct Case {
    std::string line;
    std::string failure;  // how the failure text begins
  };
  const std::vector<Case> cases = {
      {"{\"jsonrpc\":\"2.0\",\"id\":{ID},\"result\":{\"content\":[\n", "应答读不懂（EOF while parsing a list at line 1"},
      {"{\"id\" : \"{ID}\", \"result\": oops}\n", "应答读不懂（"},
      {"{\"id\":{ID},\"result\":\"\xff\"}\n", "应答读不懂（stream did not contain valid UTF-8）"},
      {"{\"id\":{ID}.0,\"result\":{}}\n", "应答读不懂（id 写成了 {ID}.0）"},
  };
  LogLines log;
  PipePeer peer;
  auto ch = peer.open(log);
  for (const Case& c : cases) {
    auto other = request_async(*ch, "other", {}, 20s);
    const uint64_t other_id = Json::parse(peer.read_line())["id"].get<uint64_t>();
    auto named = request_async(*ch, "m", {}, 20s);
    const std::string id = std::to_string(Json::parse(peer.read_line())["id"].get<uint64_t>());
    auto with_id = [&](std::string text) {
      for (size_t at; (at = text.find("{ID}")) != std::string::npos;) text.replace(at, 4, id);
      return text;
    };
    peer.out("starting up, id 7 ready\n");  // junk naming no request
    peer.out("\xff\xfe\n");                   // whose reply, with two waiting, nobody can tell
    peer.out(with_id(c.line));
    const auto failed = named.get();
    ASSERT_FALSE(failed.has_value()) << c.line;
    EXPECT_TRUE(failed.error().starts_with(with_id(c.failure))) << failed.error();
    peer.out(fmt::format("{{\"id\":{},\"result\":\"ok\"}}\n", other_id));
    EXPECT_EQ(other.get(), Json("ok")) << c.line;
  }
}

// Calls to one server take turns: a reply that cannot be read and shows no id where a reply's id
// stands answers the one request waiting, which fails now instead of at its time-out.
TEST(McpChannel, AnUnreadableReplyWithoutAReadableIdFailsTheOneWaitingRequestAtOnce) {
  struct Case {
    std::string line;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"\xff\xfe\x01 binary\n", "应答读不懂（stream did not contain valid UTF-8）"},
      // The id comes after the bytes that cannot be read.
      {"{\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"caf\xe9\"}]},\"jsonrpc\":\"2.0\",\"id\":{ID}}\n",
       "应答读不懂（stream did not contain valid UTF-8）"},
      {"{\"jsonrpc\":\"2.0\",\"result\":{\"content\":[\n", "应答读不懂（EOF while parsing a list at line 1 column 38）"},
      {"{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"}\n",
       "应答读不懂（EOF while parsing an object at line 1 column 74）"},
  };
  LogLines log;
  PipePeer peer;
  auto ch = peer.open(log);
  for (const Case& c : cases) {
    auto waiting = request_async(*ch, "m", {}, 20s);
    const std::string id = std::to_string(Json::parse(peer.read_line())["id"].get<uint64_t>());
    std::string line = c.line;
    if (const size_t at = line.find("{ID}"); at != std::string::npos) line.replace(at, 4, id);
    peer.out(line);
    const auto failed = waiting.get();
    ASSERT_FALSE(failed.has_value()) << c.line;
    EXPECT_EQ(failed.error(), c.failure);
  }
}

// A readable error reply whose id is null is the server saying it could not read a request: the one
// request waiting fails with it now. Ids and notices far longer than a line are shown cut.
TEST(McpChannel, AnErrorWithANullIdFailsTheOneWaitingRequestAndLongIdsAreShownCut) {
  LogLines log;
  PipePeer peer;
  auto ch = peer.open(log);
  auto waiting = request_async(*ch, "m", {}, 20s);
  (void)peer.read_line();
  peer.out("{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n");
  const auto failed = waiting.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "它收到的不是合法 JSON（Parse error）");

  const std::string huge(100000, 'z');
  peer.out("{\"jsonrpc\":\"2.0\",\"id\":\"" + huge + "\",\"result\":1}\n");
  peer.out("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"data\":\"" + huge + "\"}}\n");
  ASSERT_TRUE(test::wait_for([&] { return log.lines().size() >= 2; }));
  for (const std::string& line : log.lines()) EXPECT_LT(line.size(), 1000u) << line.substr(0, 80);
}

// Only the id that stands as a reply's own "id" names a request: an id nested in a payload, in a
// notification of the server or in plain text does not, even in a line that cannot be read.
TEST(McpChannel, AnUnreadableLineFailsNoRequestItMerelyMentions) {
  LogLines log;
  PipePeer peer;
  auto ch = peer.open(log);
  auto waiting = request_async(*ch, "m", {}, 20s);
  const uint64_t id = Json::parse(peer.read_line())["id"].get<uint64_t>();
  const std::vector<std::string> lines = {
      // A late reply to another request, whose payload holds the waiting id.
      fmt::format("{{\"id\":{},\"result\":{{\"items\":[{{\"id\":{}}},\n", id + 100, id),
      fmt::format("{{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{{\"id\":{},\"m\":\"\xff\"}}}}\n", id),
      fmt::format("request {} failed: {{\"id\": {}}}\n", id, id),
  };
  for (const std::string& line : lines) peer.out(line);
  EXPECT_TRUE(test::wait_for([&] {
    const auto seen = log.lines();
    return std::count_if(seen.begin(), seen.end(),
                         [](const std::string& l) { return l.starts_with("[mcp:srv] stdout 上有非 JSON 内容"); }) == 3;
  }));
  peer.out(fmt::format("{{\"id\":{},\"result\":\"ok\"}}\n", id));
  EXPECT_EQ(waiting.get(), Json("ok"));
}

TEST(McpChannel, OverlongStdoutLineIsDroppedAsNonJsonAndReadingGoesOn) {
  LogLines log;
  PipePeer peer;
  auto ch = peer.open(log);
  auto waiting = request_async(*ch, "m", {}, 600s);
  peer.read_line();
  std::thread writer([&] {
    std::string line = "{\"id\":1,\"result\":\"";
    line.append(kMcpStdoutLineCap, 'r');
    line.append("\"}\n");
    peer.out(line);
  });
  // The reply it names cannot be read: that request fails now, not at its time-out.
  EXPECT_EQ(waiting.get(), std::unexpected(std::string("应答读不懂（line longer than 64 MiB）")));
  writer.join();
  auto next = request_async(*ch, "m", {}, 600s);
  EXPECT_THAT(peer.read_line(), HasSubstr("\"id\":2"));
  peer.out("{\"id\":2,\"result\":\"short\"}\n");
  EXPECT_EQ(next.get(), Json("short"));
  const std::string head = "{\"id\":1,\"result\":\"";
  EXPECT_TRUE(log.wait_for_line("[mcp:srv] stdout 上有非 JSON 内容（规范不允许）：line longer than 64 MiB | " + head +
                                std::string(200 - head.size(), 'r') + "\n"));
}

}  // namespace
}  // namespace velmo
