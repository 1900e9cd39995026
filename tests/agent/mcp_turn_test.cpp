// MCP servers in agent sessions: the launch question, the tools offered, calls through the real
// filesystem server (checkpointed and undoable), and stops that leave no server behind.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "agent/approvals.h"
#include "agent/mcp_launch.h"
#include "agent/sessions.h"
#include "agent/tool_round.h"
#include "agent_test_support.h"
#include "approval_sink.h"
#include "checkpoint/undo.h"
#include "core/config.h"
#include "core/data_root.h"
#include "mcp/config.h"
#include "mcp/registry.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::AnthropicStream;
using fakes::ModelEndpoint;
using test::ApprovalSink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Exercises MCP servers at two levels: fixture tests call prepare_mcp_tools directly with an
// ApprovalSink that plays the user, while the later tests run sessions against a scripted model
// endpoint and answer questions from the event bus. Both read the server list from the config file
// the fixture writes. Launch state belongs to a session key and live_mcp_jobs() counts for the
// process, so tests use separate keys and stop what they start. Where a stop may finish in the
// background, the count is polled every 10 ms for up to 30 s.
bool wait_for(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// An entry made here runs the real server with `root` as its directory argument. The tests rely on
// such an entry offering 14 tools.
Json fs_server(const fs::path& root, Json env = Json::object()) {
  return Json{{"command", "node"},
              {"args", {std::string(VELMO_TEST_PEERS) + "/@modelcontextprotocol/server-filesystem/dist/index.js", root.string()}},
              {"env", std::move(env)}};
}

class McpLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    choose_data_root();
    // Symlinks are resolved up front, so the directory given to the server and the file paths
    // built from `root` share one spelling.
    root = fs::canonical(test::fresh_dir("mcproot"));
    test::write_file(root / "说明.txt", "第一行\n");
  }
  // The config file lies outside `root`. Left behind, it would still configure servers for a later
  // test that expects none. Removing a file that doesn't exist is no error here.
  void TearDown() override { fs::remove(mcp_config_path()); }
  void write_config(const Json& servers) {
    test::write_file(mcp_config_path(), Json{{"mcpServers", servers}}.dump());
  }
  // The fake server "f" answering "tools/list" with `list`.
  void serve_tool_list(const Json& list) {
    // The list travels by path on the server's command line, so the file has to stay in place
    // while the server may still read it.
    const fs::path list_file = test::fresh_dir("mcplist") / "list.json";
    test::write_file(list_file, list.dump());
    write_config({{"f", {{"command", VELMO_FAKE_MCP}, {"args", {"serve", "--list-file", list_file.string()}}}}});
  }
  // A fresh session key: the launch state is kept per key for the life of the process.
  static std::string key() {
    static int n = 0;
    return fmt::format("mcp-launch-{}", ++n);
  }
  // `wait` bounds how long an unanswered question holds the caller; with a sink that never
  // answers, the result is an empty list once it runs out.
  std::vector<Json> prepare(ApprovalSink& sink, const std::string& k, ToolMode mode = ToolMode::main,
                            std::chrono::milliseconds wait = 20s) {
    return prepare_mcp_tools(sink, k, mode, wait, nullptr, quiet);
  }
  // Settings that run every call unasked, and the fake server "f" in "mcp.json".
  void full_settings_with_fake_server(const ModelEndpoint& ep) {
    Settings s = test::endpoint_settings(ep);
    s.permission_mode = "full";
    // ASSERT_TRUE works here because the helper returns void; a failure leaves this helper, not
    // the calling test.
    ASSERT_TRUE(save_settings_to_disk(s).has_value());
    write_config({{"f", {{"command", VELMO_FAKE_MCP}, {"args", {"serve"}}}}});
  }
  // These options go into both the launch and stop_session_mcp. Session tests don't pass them, and
  // one of those reads the "[mcp]" lines from standard output.
  McpOptions quiet = [] {
    McpOptions o;
    o.log = nullptr;
    o.limits.grace = 100ms;
    return o;
  }();
  fs::path root;
};

TEST_F(McpLaunch, NoServerNoQuestionAndSubAgentsNeverAsk) {
  const std::string k = key();
  ApprovalSink sink(k);
  // The sink would approve, so the empty results below can't come from a refusal.
  sink.set_answer(ApprovalSink::Answer::yes);
  EXPECT_TRUE(prepare(sink, k).empty());
  EXPECT_TRUE(sink.requests().empty());
  // With no server configured the key isn't recorded as asked, so the question stays available for
  // servers added later.
  EXPECT_FALSE((*mcp_launch_asked().lock())->contains(k));

  write_config({{"fs", fs_server(root)}});
  // A server is configured now, yet sub-agent modes return before the question and start nothing.
  EXPECT_TRUE(prepare(sink, k, ToolMode::readonly_subagent).empty());
  EXPECT_TRUE(prepare(sink, k, ToolMode::write_subagent).empty());
  EXPECT_TRUE(sink.requests().empty());
  EXPECT_EQ(live_mcp_jobs(), 0u);
}

TEST_F(McpLaunch, OneQuestionThenTheToolsAndNoQuestionNextTurn) {
  const std::string k = key();
  write_config({{"fs", fs_server(root)}, {"b", fs_server(root)}});
  ApprovalSink sink(k);
  sink.set_answer(ApprovalSink::Answer::yes);
  const std::vector<Json> tools = prepare(sink, k);
  const std::vector<ApprovalRequest> asked = sink.requests();
  ASSERT_EQ(asked.size(), 1u);
  const ApprovalRequest& q = asked[0];
  EXPECT_EQ(q.tool, "mcp_launch");
  EXPECT_EQ(q.key, k);
  // The names come as b, fs although the config was written with fs first; the tool list below
  // follows the same order.
  EXPECT_EQ(q.input, (Json{{"servers", {"b", "fs"}}}));
  EXPECT_EQ(q.reason,
            "要启动 2 个外部 MCP 服务：b、fs。它们是在你电脑上跑起来的独立程序，不是 Velmo 内置的工具 —— "
            "确认这些是你自己配的、这次也确实要用，再放行。");
  EXPECT_EQ(q.level, "L2");
  EXPECT_EQ(q.level_label, "动环境");
  // The launch question is not raised by a tool call of the model, so it has no call id to carry.
  EXPECT_EQ(q.tool_use_id, "");
  EXPECT_TRUE((*mcp_launch_asked().lock())->contains(k));
  // Two servers with 14 tools each give 28: indexes 0 to 13 belong to b and 14 to 27 to fs. Both
  // offer read_file, and the server name in the prefix keeps the two apart.
  ASSERT_EQ(tools.size(), 28u);
  EXPECT_EQ(tools[0]["name"], "mcp__b__read_file");
  EXPECT_EQ(tools[14]["name"], "mcp__fs__read_file");
  EXPECT_TRUE(tools[0]["description"].get<std::string>().starts_with("【MCP 服务「b」提供的工具】"));

  // The same list with still two jobs, not four, shows that the running servers are reused.
  EXPECT_EQ(prepare(sink, k), tools);
  EXPECT_EQ(sink.requests().size(), 1u);
  EXPECT_EQ(live_mcp_jobs(), 2u);

  // The gate's text and the call find the tool in the started set.
  auto origin = mcp_tool_origin(k, "mcp__fs__read_text_file");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->tool, "read_text_file");
  EXPECT_EQ(origin->server, "fs");
  const ToolOutcome read = call_mcp_tool(k, "mcp__fs__read_text_file", {{"path", (root / "说明.txt").string()}});
  EXPECT_EQ(read.text, "第一行\n");
  EXPECT_FALSE(read.is_error);
  const ToolOutcome unknown = call_mcp_tool(k, "mcp__fs__nothing", Json::object());
  EXPECT_TRUE(unknown.is_error);
  EXPECT_TRUE(unknown.text.starts_with("没有这个 MCP 工具：mcp__fs__nothing\n（这是 MCP 服务的问题")) << unknown.text;

  stop_session_mcp(k, quiet);
  // Checked without polling: stop_session_mcp must not return before its servers are gone.
  EXPECT_EQ(live_mcp_jobs(), 0u);
  // After the stop the same entries start again unasked; a changed entry is asked again.
  EXPECT_EQ(prepare(sink, k).size(), 28u);
  EXPECT_EQ(sink.requests().size(), 1u);
  stop_session_mcp(k, quiet);
  // Names and number of servers are unchanged and only the environment of fs differs, so an
  // approval covers the content of an entry, not just its name.
  write_config({{"fs", fs_server(root, {{"X", "1"}})}, {"b", fs_server(root)}});
  EXPECT_EQ(prepare(sink, k).size(), 28u);
  EXPECT_EQ(sink.requests().size(), 2u);
  stop_session_mcp(k, quiet);
  EXPECT_EQ(live_mcp_jobs(), 0u);
}

TEST_F(McpLaunch, OnlyARefusalDeclinesTheSession) {
  write_config({{"fs", fs_server(root)}});
  // `no` is a refusal and `hold` leaves the question open until the wait ends. Each round takes a
  // new key, since a refusal sticks to the session.
  for (const auto answer : {ApprovalSink::Answer::no, ApprovalSink::Answer::hold}) {
    const bool refused = answer == ApprovalSink::Answer::no;
    const std::string k = key();
    ApprovalSink sink(k);
    sink.set_answer(answer);
    // Both answers yield no tools; only mcp_launch_declined tells them apart. The short wait keeps
    // the `hold` round from lasting the default 20 s.
    EXPECT_TRUE(prepare(sink, k, ToolMode::main, 200ms).empty());
    EXPECT_EQ(mcp_launch_declined(k), refused);
    // A call of an MCP name in a session without servers starts nothing.
    const ToolOutcome call = call_mcp_tool(k, "mcp__fs__read_text_file", {{"path", "x"}});
    EXPECT_TRUE(call.text.starts_with("没有这个 MCP 工具：mcp__fs__read_text_file")) << call.text;
    EXPECT_FALSE(mcp_tool_origin(k, "mcp__fs__read_text_file"));
    EXPECT_EQ(live_mcp_jobs(), 0u);

    // After a refusal the session is never asked again; a question left unanswered is asked again.
    sink.set_answer(ApprovalSink::Answer::yes);
    // The sink says yes from here on. After a refusal the remembered state still gives 0 tools and
    // the count stays at 1 question; after a timeout a second question is asked and 14 tools
    // arrive.
    EXPECT_EQ(prepare(sink, k).size(), refused ? 0u : 14u);
    EXPECT_EQ(sink.requests().size(), refused ? 1u : 2u);
    stop_session_mcp(k, quiet);
  }
}

TEST_F(McpLaunch, AServerAddedWhileTheQuestionWaitsIsNotStarted) {
  const std::string k = key();
  write_config({{"fs", fs_server(root)}});
  ApprovalSink sink(k);
  sink.set_answer(ApprovalSink::Answer::hold);
  // prepare blocks until the question is answered, so it runs on another thread. It uses `sink`
  // and `k` by reference; `pending` is declared after them, and its destructor waits for the task,
  // so they outlive it even on an early return.
  auto pending = std::async(std::launch::async, [&] { return prepare(sink, k); });
  // Having the receiver means the question has already been raised, which places the config change
  // below between question and answer.
  ApprovalReceiver rx = sink.wait_for_receiver();
  ASSERT_TRUE(rx);
  write_config({{"fs", fs_server(root)}, {"late", fs_server(root)}});
  rx->send(true);
  const std::vector<Json> tools = pending.get();
  // 14 rather than 28: the approval covers the servers named in the question, not what the file
  // holds when the answer comes.
  EXPECT_EQ(tools.size(), 14u);
  auto set = find_mcp_servers(k);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->servers.size(), 1u);
  EXPECT_TRUE(set->servers.contains("fs"));
  stop_session_mcp(k, quiet);
}

TEST_F(McpLaunch, ASinkWithoutAnswerChannelStartsAtOnce) {
  const std::string k = key();
  write_config({{"fs", fs_server(root)}});
  ApprovalSink sink(k);
  // Without a channel no answer can ever come back, so the launch goes ahead instead of waiting
  // for one.
  sink.set_answer(ApprovalSink::Answer::no_channel);
  EXPECT_EQ(prepare(sink, k).size(), 14u);
  stop_session_mcp(k, quiet);
}

TEST_F(McpLaunch, LongDescriptionsAndResultsAreCutAndTheResultIsSaved) {
  const std::string k = key();
  serve_tool_list({{"tools", Json::array({{{"name", "echo"}, {"description", std::string(20000, 'd')}}})}});
  ApprovalSink sink(k);
  sink.set_answer(ApprovalSink::Answer::yes);
  const std::vector<Json> tools = prepare(sink, k);
  ASSERT_EQ(tools.size(), 1u);
  const std::string description = tools[0]["description"];
  // size() counts UTF-8 bytes, so the bound takes in the kept part plus the Chinese prefix and
  // closing note, at 3 bytes per Chinese character.
  EXPECT_LT(description.size(), 4200u);
  EXPECT_TRUE(description.ends_with("dd…（说明太长，后面省略了）")) << description.substr(description.size() - 80);

  // The server echoes its arguments: 100000 characters, far over the limit of one result.
  const Json input = {{"text", std::string(100000, 'x')}};
  const ToolOutcome out = call_mcp_tool(k, "mcp__f__echo", input);
  EXPECT_FALSE(out.is_error);
  EXPECT_LT(out.text.size(), 20000u);
  const size_t at = out.text.find("全文已存到 ");
  ASSERT_NE(at, std::string::npos) << out.text.substr(0, 300);
  // The path runs from the end of the marker to the next space; the marker's length is taken in
  // bytes, as find() reports positions.
  const size_t from = at + std::string("全文已存到 ").size();
  const fs::path saved = out.text.substr(from, out.text.find(' ', from) - from);
  // The saved file holds the uncut result: 100000 characters plus 11 for the JSON around them,
  // 100011 bytes.
  EXPECT_EQ(test::read_file_or_empty(saved), input.dump());
  stop_session_mcp(k, quiet);
}

// A tool whose input schema is too big is never offered to the model, and the user is told which.
TEST_F(McpLaunch, ATooBigSchemaKeepsItsToolOutAndSaysSo) {
  const std::string k = key();
  const Json huge_schema = {{"type", "object"}, {"description", std::string(200000, 's')}};
  // The second tool has no schema at all and is still offered; one rejected tool doesn't cost the
  // server its others.
  serve_tool_list({{"tools", Json::array({{{"name", "huge"}, {"inputSchema", huge_schema}}, {{"name", "echo"}}})}});
  ApprovalSink sink(k);
  sink.set_answer(ApprovalSink::Answer::yes);
  const std::vector<Json> tools = prepare(sink, k);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["name"], "mcp__f__echo");
  // A small total size rules out the schema slipping in anywhere in the offered list, not just
  // under its own name.
  EXPECT_LT(dump_compact(Json(tools)).size(), 4096u);
  EXPECT_THAT(sink.stderr_lines(), ElementsAre("[mcp] 有 1 个工具没交给模型（1 个的定义超过 65536 字节）：f/huge"));
  // Said when the servers start, not again on the next turn.
  EXPECT_EQ(prepare(sink, k).size(), 1u);
  EXPECT_EQ(sink.stderr_lines().size(), 1u);
  stop_session_mcp(k, quiet);
}

// ---- whole turns through a window session ----

std::string mcp_call(const std::string& id, const std::string& name, const Json& input) {
  return AnthropicStream()
      .message_start(20)
      .tool_use_block(0, id, name, {input.dump()})
      .message_delta("tool_use", 9)
      .message_stop()
      .body();
}

// Only the last message is searched, because the newest results are sent there. Blocks without an
// id compare as "" and are passed over; no match gives an empty object.
Json tool_result_of(const Json& body, const std::string& id) {
  for (const auto& block : body.at("messages").back().at("content"))
    if (block.value("tool_use_id", "") == id) return block;
  return Json::object();
}

// Everything the process writes to its standard output while alive, read back at the end.
class StdoutCapture {
 public:
  // Works on descriptor 1 itself, so it also catches output that bypasses the C stream. The flush
  // first sends text buffered earlier to the real output instead of the file.
  StdoutCapture() : file_(test::fresh_dir("stdout") / "out.txt") {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  // The flush must come before descriptor 1 is restored, or buffered text would miss the file.
  // Setting saved_ to -1 keeps the destructor from restoring a second time.
  std::string finish() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
    return test::read_file_or_empty(file_);
  }
  // Puts the real output back when a failed ASSERT leaves the test before finish() is called.
  ~StdoutCapture() {
    if (saved_ >= 0) finish();
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

TEST_F(McpLaunch, TurnReadsAndChangesAWorkspaceFileThroughTheServerUndoably) {
  ModelEndpoint ep;
  test::TestHost t;
  Settings s = test::endpoint_settings(ep);
  s.permission_mode = "standard";  // MCP calls are asked
  ASSERT_TRUE(save_settings_to_disk(s).has_value());
  const fs::path work = fs::weakly_canonical(workspace_dir());
  const fs::path file = work / "mcp-turn" / "notes.txt";
  test::write_file(file, "旧内容\n");
  fs::create_directories(root / "mark-arg-77");
  // The environment value here and the extra argument added below are markers; the end of the test
  // searches the output, the session log and the events for them.
  write_config({{"fs", fs_server(work, {{"VELMO_SECRET", "mark-env-77"}})}});
  {
    Json cfg = Json::parse(test::read_file_or_empty(mcp_config_path()));
    cfg["mcpServers"]["fs"]["args"].push_back((root / "mark-arg-77").string());
    test::write_file(mcp_config_path(), cfg.dump());
  }

  // Three replies make three requests: the read call, the write call, then the closing text.
  // Request 1 carries the result of the read and request 2 that of the write, counting from 0.
  ep.enqueue(ModelEndpoint::sse(mcp_call("toolu_r", "mcp__fs__read_text_file", {{"path", file.string()}})));
  ep.enqueue(ModelEndpoint::sse(
      mcp_call("toolu_w", "mcp__fs__write_file", {{"path", file.string()}, {"content", "新内容\n"}})));
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"写好了"})));

  // Capturing starts before the session, so the lines logged while the servers start are included.
  StdoutCapture out;
  auto key = start_agent_session(t.host);
  ASSERT_TRUE(key.has_value()) << key.error();
  ASSERT_TRUE(send_agent_message(t.host, *key, "改一下 notes", {}).has_value());
  // Three questions: the launch, then each of the two calls with the text naming tool and server.
  ApprovalMaps maps{t.pending, t.inputs, t.remembered};
  const auto mcp_text = [](const std::string& tool) {
    return fmt::format("要调用外部工具「{}」（来自 MCP 服务「fs」）。这个工具是第三方提供的，它能做什么我们没法预先知道 —— "
                       "确认是你自己配的服务、且这次调用是你想要的，再放行。",
                       tool);
  };
  // An empty text means the reason isn't compared; the launch wording is covered by the direct
  // launch test.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"mcp_launch", ""}, {"mcp__fs__read_text_file", mcp_text("read_text_file")},
      {"mcp__fs__write_file", mcp_text("write_file")}};
  for (size_t i = 0; i < expected.size(); ++i) {
    // Questions come one at a time: the next isn't raised until this one is answered, so waiting
    // for all three up front would time out.
    ASSERT_TRUE(t.bus.wait_event("session-approval", i + 1)) << i;
    const Json question = t.bus.of("session-approval").at(i);
    EXPECT_EQ(question["tool"], expected[i].first);
    if (!expected[i].second.empty()) {
      EXPECT_EQ(question["reason"], expected[i].second);
    }
    answer_approval(maps, *key, question["id"], true, false, question["tool"]);
  }
  ASSERT_TRUE(t.bus.wait_kind("result"));

  ASSERT_EQ(ep.request_count(), 3u);
  const Json offered = ep.requests()[0].json()["tools"];
  // 16 tools of the session itself come first, at indexes 0 to 15, and the 14 from the server
  // follow from index 16.
  ASSERT_EQ(offered.size(), 16u + 14u);
  EXPECT_EQ(offered[16]["name"], "mcp__fs__read_file");
  EXPECT_EQ(test::tool_result_text(tool_result_of(ep.requests()[1].json(), "toolu_r")), "旧内容\n");
  const std::string wrote = test::tool_result_text(tool_result_of(ep.requests()[2].json(), "toolu_w"));
  EXPECT_THAT(wrote, HasSubstr("notes.txt"));
  EXPECT_EQ(test::read_file_or_empty(file), "新内容\n");
  EXPECT_EQ(t.bus.of("session-approval").size(), 3u);

  // The file was changed by a separate process, not by a built-in tool, so undo only works if its
  // old content was recorded before the call.
  auto undone = checkpoint_undo(checkpoints_dir(), *key, workspace_dir(), std::nullopt);
  ASSERT_TRUE(undone.has_value()) << undone.error();
  EXPECT_EQ(test::read_file_or_empty(file), "旧内容\n");

  stop_agent_session(t.host, *key);
  EXPECT_TRUE(wait_for([] { return live_mcp_jobs() == 0; }));
  // Read only after the servers are gone, so that their last forwarded lines are in the file too.
  const std::string logged = out.finish();
  EXPECT_THAT(logged, HasSubstr("[mcp] 服务「fs」起来了，带 14 个工具"));
  EXPECT_THAT(logged, HasSubstr("[mcp] 这个会话可用 14 个外部工具"));
  // The filesystem server prints its own arguments on its standard error ("[mcp:fs] " lines); no
  // other line, event or log shows an argument or an environment value.
  std::string ours;
  for (size_t at = 0; at < logged.size();) {
    // A last line without a newline makes find() return npos; the clamp to size() then ends that
    // line at the end of the text, and `at` moves past it to stop the loop.
    const size_t nl = std::min(logged.find('\n', at), logged.size());
    const std::string line = logged.substr(at, nl - at);
    if (!line.starts_with("[mcp:fs] ")) ours += line + "\n";
    at = nl + 1;
  }
  const std::string session_log = test::read_file_or_empty(logs_dir() / fmt::format("session-{}.jsonl", *key));
  // An empty log would pass the marker search below without proving anything.
  EXPECT_FALSE(session_log.empty());
  for (const std::string marker : {"mark-env-77", "mark-arg-77"}) {
    EXPECT_EQ(ours.find(marker), std::string::npos) << marker;
    EXPECT_EQ(session_log.find(marker), std::string::npos) << marker;
    for (const auto& e : t.bus.all()) EXPECT_EQ(e.payload.find(marker), std::string::npos) << e.payload;
  }
  // Stricter than the loop: the environment value may not appear even in the server's own
  // "[mcp:fs] " lines, where arguments are allowed.
  EXPECT_EQ(logged.find("mark-env-77"), std::string::npos);
}

TEST_F(McpLaunch, AStopDuringTheQuestionEndsTheTurnQuietlyAndTheNextMessageAsksAgain) {
  ModelEndpoint ep;
  test::TestHost t;
  full_settings_with_fake_server(ep);
  // Only one reply is queued, and it is for the second message; the interrupted turn must end
  // without using it.
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"有工具了"})));

  auto key = start_agent_session(t.host);
  ASSERT_TRUE(key.has_value()) << key.error();
  ASSERT_TRUE(send_agent_message(t.host, *key, "用外部工具", {}).has_value());
  ASSERT_TRUE(t.bus.wait_event("session-approval"));
  ASSERT_TRUE(interrupt_agent_session(t.host, *key).has_value());
  ASSERT_TRUE(t.bus.wait_kind("result"));
  // No model request, no failure, and the session is not declined.
  EXPECT_EQ(t.bus.kind("result").at(0)["raw"]["is_error"], false);
  EXPECT_EQ(ep.request_count(), 0u);
  EXPECT_FALSE(mcp_launch_declined(*key));
  EXPECT_EQ(live_mcp_jobs(), 0u);

  ASSERT_TRUE(send_agent_message(t.host, *key, "再来", {}).has_value());
  ASSERT_TRUE(t.bus.wait_event("session-approval", 2));
  ApprovalMaps maps{t.pending, t.inputs, t.remembered};
  // Index 1 is the question raised by the second message; the interrupt ended the turn that was
  // waiting on index 0.
  answer_approval(maps, *key, t.bus.of("session-approval").at(1)["id"], true, false, "mcp_launch");
  ASSERT_TRUE(t.bus.wait_kind("result", 2));
  EXPECT_EQ(t.bus.kind("result").at(1)["raw"]["result"], "有工具了");
  ASSERT_EQ(ep.request_count(), 1u);
  EXPECT_EQ(ep.requests()[0].json()["tools"].back()["name"], "mcp__f__hold");
  stop_agent_session(t.host, *key);
  EXPECT_TRUE(wait_for([] { return live_mcp_jobs() == 0; }));
}

TEST_F(McpLaunch, StoppingTheSessionOrTheAppMidCallLeavesNoServer) {
  for (const bool whole_app : {false, true}) {
    ModelEndpoint ep;
    test::TestHost t;
    full_settings_with_fake_server(ep);
    ep.enqueue(ModelEndpoint::sse(mcp_call("toolu_h", "mcp__f__hold", Json::object())));
    ep.enqueue(ModelEndpoint::sse(test::text_answer({"好"})));

    auto key = start_agent_session(t.host);
    ASSERT_TRUE(key.has_value()) << key.error();
    ASSERT_TRUE(send_agent_message(t.host, *key, "等着", {}).has_value());
    ASSERT_TRUE(t.bus.wait_event("session-approval"));
    ApprovalMaps maps{t.pending, t.inputs, t.remembered};
    answer_approval(maps, *key, t.bus.of("session-approval").at(0)["id"], true, false, "mcp_launch");
    // Approval only begins the launch, so both the process and the session's registered set are
    // awaited before the lock is probed.
    ASSERT_TRUE(wait_for([&] { return live_mcp_jobs() == 1u && find_mcp_servers(*key) != nullptr; }));
    // The call holds the session's set while it waits for its answer; then everything is stopped.
    ASSERT_TRUE(wait_for([&] {
      auto set = find_mcp_servers(*key);
      if (!set) return false;
      // The probe never waits. If it gets the lock, the call isn't running yet; `lk` releases it
      // on return and the next poll tries again.
      std::unique_lock lk(set->mutex, std::try_to_lock);
      return !lk.owns_lock();
    }));
    if (whole_app)
      shutdown_mcp_servers();
    else
      stop_agent_session(t.host, *key);
    // On failure the printed flag tells which kind of stop left a server: 0 for the session, 1 for
    // the whole app.
    EXPECT_TRUE(wait_for([] { return live_mcp_jobs() == 0; })) << whole_app;
  }
}

}  // namespace
}  // namespace velmo
