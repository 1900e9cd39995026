// The headless evaluation run: its checks before the turn, and one turn against a loopback endpoint
// with the log, the console lines and the exit code it leaves.
#include "agent/eval.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <cstdlib>

#include <fmt/format.h>

#include "agent_test_support.h"
#include "core/config.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "fakes/model_endpoint.h"
#include "providers/endpoints.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using fakes::AnthropicStream;
using fakes::ModelEndpoint;

// Reads a log as one JSON record per line. Every record, the last included, must end in a newline,
// because the next start is found from it; an empty text gives an empty list, and a malformed line
// throws.
std::vector<Json> log_lines(const fs::path& p) {
  std::vector<Json> out;
  std::string text = test::read_file_or_empty(p);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(Json::parse(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

// Both wrong calls exit with 2: one has two arguments where three are needed, the other names a
// regular file as the sandbox. Each explains itself on stderr, which is captured once for both.
TEST(EvalRun, ChecksBeforeTheTurn) {
  choose_data_root();
  const fs::path dir = test::fresh_dir("evalsb");
  test::write_file(dir / "file", "x");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(eval_run_main({"a", "b"}), 2);
  EXPECT_EQ(eval_run_main({(dir / "file").string(), "log", "p"}), 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("用法：velmo --eval-run <沙箱目录> <日志路径> <提示词>"), std::string::npos);
  EXPECT_NE(err.find("沙箱目录不存在：" + (dir / "file").string()), std::string::npos);
}

// Hands eval_turn a ready configuration, so these tests do not depend on saved settings. Relative
// paths used by the tools land in sandbox, because it is the work directory.
struct EvalTurn : ::testing::Test {
  ModelEndpoint ep;
  SessionConfig config;
  fs::path sandbox = test::fresh_dir("evalsandbox");
  // The log has a folder of its own, apart from the files the turn writes.
  fs::path log = test::fresh_dir("evallog") / "run.jsonl";
  void SetUp() override {
    choose_data_root();
    config.provider.endpoint_url = providers::messages_url(ep.base_url());
    config.provider.api_key = "sk-test";
    config.provider.model = "test-model";
    config.work_dir = sandbox;
  }
};

// The first answer asks for a shell command and the second, sent once its result is back, ends the
// turn. The command runs without anyone being asked.
TEST_F(EvalTurn, AWritingTurnExitsZeroWithItsLog) {
  ep.enqueue(ModelEndpoint::sse(AnthropicStream()
                                    .message_start(10)
                                    .tool_use_block(0, "t1", "bash", {R"({"command":"echo hi > out.txt"})"})
                                    .message_delta("tool_use", 5)
                                    .message_stop()
                                    .body()));
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"好了"})));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(eval_turn(log, config, "写个文件"), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The exit line has to be the last thing printed; what comes before it is left open.
  EXPECT_TRUE(out.ends_with("[exit] code=Some(0) reason=eval turn done\n")) << out;
  EXPECT_EQ(test::read_file_or_empty(sandbox / "out.txt"), "hi\n");

  const auto lines = log_lines(log);
  // Guards the front and back reads below, and makes sure that init and result are two separate
  // records.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front()["kind"], "init");
  EXPECT_EQ(lines.front()["seq"], 1);
  EXPECT_EQ(lines.front()["key"], "eval");
  EXPECT_EQ(lines.back()["kind"], "result");
  EXPECT_EQ(lines.back()["raw"]["subtype"], "success");
  // A turn that compacted nothing leaves the field out instead of writing a zero.
  EXPECT_FALSE(lines.back()["raw"].contains("compactions"));
  // The two durations are the same number, so the API time does not leave out the time spent in
  // tools.
  EXPECT_EQ(lines.back()["raw"]["duration_api_ms"], lines.back()["raw"]["duration_ms"]);
}

// A key refused with 401 ends in exit code 3, with or without a log. The first run shows that a
// log that cannot be opened neither changes that code nor stops the error from reaching the
// console.
TEST_F(EvalTurn, ARefusedKeyExitsThreeAndAMissingLogFolderWritesNothing) {
  ep.enqueue(ModelEndpoint::error(401, ModelEndpoint::anthropic_error_body("authentication_error", "bad key")));
  const fs::path nowhere = sandbox / "missing" / "run.jsonl";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(eval_turn(nowhere, config, "hi"), 3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[stderr] "), std::string::npos);
  // The missing folder is not created on the way.
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));

  // The first run used up its answer, so the second needs one of its own.
  ep.enqueue(ModelEndpoint::error(401, ModelEndpoint::anthropic_error_body("authentication_error", "bad key")));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(eval_turn(log, config, "hi"), 3);
  (void)::testing::internal::GetCapturedStderr();
  const auto lines = log_lines(log);
  EXPECT_EQ(lines.back()["raw"]["subtype"], "error");
  EXPECT_EQ(lines.back()["raw"]["is_error"], true);
}

// The model answers two runs with the very same calls, writing directly or through a writing
// sub-agent; each run writes its own sandbox, and nothing of the runs' journals (their sub-agents'
// included) stays behind.
TEST_F(EvalTurn, RunsInOneDataRootKeepTheirJournalsApart) {
  // Id and input are the same in every run. If two runs shared a journal, the second call would be
  // answered from it as already done, and its sandbox would stay without out.txt.
  const std::string write = test::tool_call_answer("w1", "write", Json{{"path", "out.txt"}, {"content", "hi"}});
  const std::string dispatch = test::tool_call_answer("t1", "agent", Json{{"prompt", "写 out.txt"}, {"mode", "write"}});
  struct Row {
    const char* what;
    std::vector<std::string> answers;
  };
  // Answers are served in the order queued. In the second row they go to the main agent, then
  // twice to the sub-agent for its write and its closing text, then back to the main agent.
  const Row rows[] = {
      {"direct", {write, test::text_answer({"好了"})}},
      {"sub-agent", {dispatch, write, test::text_answer({"写好了"}), test::text_answer({"好了"})}},
  };
  for (const Row& row : rows) {
    for (const fs::path& box : {test::fresh_dir("evalsandbox2"), test::fresh_dir("evalsandbox3")}) {
      // The path in the call is relative, so changing the work directory is what sends the same
      // call to a different file.
      config.work_dir = box;
      for (const std::string& body : row.answers) ep.enqueue(ModelEndpoint::sse(body));
      ::testing::internal::CaptureStdout();
      EXPECT_EQ(eval_turn(log, config, "写个文件"), 0) << row.what;
      (void)::testing::internal::GetCapturedStdout();
      EXPECT_EQ(test::read_file_or_empty(box / "out.txt"), "hi") << row.what << " " << box;
    }
    std::error_code ec;
    // Journal names of these runs start with the key "eval"; entries of other sessions may remain.
    // With the error code form a missing folder gives an empty loop instead of an exception.
    for (const auto& entry : fs::directory_iterator(app_data_dir() / "tool-ledger", ec))
      EXPECT_FALSE(entry.path().filename().string().starts_with("eval")) << row.what << " " << entry.path();
  }
}

// The arguments are valid here, so the run gets past the checks that exit with 2 and fails on the
// settings, with 1.
TEST(EvalRun, NoSettingsNamesTheConfigFile) {
  choose_data_root();
  fs::remove(config_file_path());  // saved by another test of this program
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(eval_run_main({test::fresh_dir("evalsb2").string(), "log", "p"}), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("读不到配置（"), std::string::npos) << err;
  EXPECT_NE(err.find("config.json），请先在客户端里完成设置"), std::string::npos) << err;
}

#ifdef VELMO_EXE
// `velmo --eval-run` as a user runs it: the settings saved by the window, a private data root, and
// the endpoint answering from this test.
TEST(EvalRun, TheExecutableRunsOneTurnAndPrintsTheExitLine) {
  // The data root has to be chosen before the settings are saved, as the child process reads them
  // from there.
  choose_data_root();
  ModelEndpoint ep;
  ep.enqueue(ModelEndpoint::sse(AnthropicStream()
                                    .message_start(10)
                                    .tool_use_block(0, "t1", "bash", {R"({"command":"echo hi > out.txt"})"})
                                    .message_delta("tool_use", 5)
                                    .message_stop()
                                    .body()));
  ep.enqueue(ModelEndpoint::sse(AnthropicStream()
                                    .message_start(10)
                                    .tool_use_block(0, "t2", "bash", {R"({"command":"python3 -c 'shutdown /s'"})"})
                                    .message_delta("tool_use", 5)
                                    .message_stop()
                                    .body()));
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"好了"})));
  ASSERT_TRUE(save_settings_to_disk(test::endpoint_settings(ep)));
  const fs::path sandbox = test::fresh_dir("evalexe");
  // Log and console output sit beside the sandbox, not in it, so the run's work directory holds
  // none of them.
  const fs::path log = sandbox.parent_path() / "evalexe.jsonl";
  const fs::path out = sandbox.parent_path() / "evalexe.out";
  // The paths are quoted, but the prompt is left as three separate arguments, which the program
  // must join again with single spaces. Stderr is sent to the same file as stdout.
  const std::string cmd = fmt::format("'{}' --eval-run '{}' '{}' 写 一个 文件 > '{}' 2>&1", VELMO_EXE, sandbox.string(),
                                      log.string(), out.string());
  const int status = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code, so a normal exit is confirmed before the
  // code is taken out of it.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << test::read_file_or_empty(out);
  EXPECT_TRUE(test::read_file_or_empty(out).ends_with("[exit] code=Some(0) reason=eval turn done\n"));
  EXPECT_EQ(test::read_file_or_empty(sandbox / "out.txt"), "hi\n");
  EXPECT_EQ(ep.requests().at(0).json()["messages"][0]["content"][0]["text"], "写 一个 文件");
  // The forbidden command was refused, not run and not asked about.
  // (Harmless had it run: Python would only fail on the unknown name.)
  const Json third = ep.requests().at(2).json()["messages"].back()["content"][0];
  // Request 0 carries the prompt, 1 the result of the echo, and 2 the result of the second
  // command, so the refusal is the last message of this one.
  EXPECT_EQ(third["type"], "tool_result");
  // Python's NameError would appear in the result if the command had been run.
  EXPECT_EQ(third["content"].dump().find("NameError"), std::string::npos) << third.dump();
  const auto lines = log_lines(log);
  EXPECT_EQ(lines.front()["kind"], "init");
  EXPECT_EQ(lines.back()["kind"], "result");
}
#endif

}  // namespace
}  // namespace velmo
