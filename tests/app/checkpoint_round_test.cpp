// Checkpoints taken by the tool round of a real turn against the loopback model endpoint: an edit
// leaves an exact record with the file's earlier content, a bash step that creates a file leaves a
// wide record and tells the model, and a sub-agent's steps go under its own key.
#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>

#include "agent/tool_round.h"
#include "agent/turn.h"
#include "agent/agent_test_support.h"
#include "app/commands/agent_commands.h"
#include "agent/approval_sink.h"
#include "checkpoint/index.h"
#include "checkpoint/undo.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "http/session_client.h"
#include "providers/endpoints.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using fakes::AnthropicStream;
using fakes::ModelEndpoint;

// Streams an assistant message holding a single tool call. The input goes out as one JSON
// fragment, and the "tool_use" stop reason is what tells the turn to run the tool and ask the
// model again.
std::string one_call(const std::string& id, const std::string& name, const Json& input) {
  return AnthropicStream()
      .message_start(10)
      .tool_use_block(0, id, name, {input.dump()})
      .message_delta("tool_use", 5)
      .message_stop()
      .body();
}

// The tests of this process share one checkpoint root, where records are filed by key. The counter
// keeps a test from reading another's records: the first call with "cpedit" gives "cpedit0", and a
// following call with "cpbash" gives "cpbash1".
std::string unique_key(const std::string& stem) {
  static std::atomic<int> n{0};
  return fmt::format("{}{}", stem, n.fetch_add(1));
}

// Owns everything a turn borrows, so it has to outlive the call to `run`. It is meant for one run:
// `result_text` looks at a fixed position in the endpoint's request list, which a second run would
// not move.
struct Round {
  ModelEndpoint ep;
  std::shared_ptr<http::Client> client = http::session_http_client();
  SessionConfig config;
  std::vector<Message> history;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  test::ApprovalSink sink;
  // Three keys can differ in a round: the sink's own, this one and `tool_key`. The tests set them
  // separately to show which one a checkpoint is filed under.
  std::string journal_key;
  std::string tool_key;

  explicit Round(std::string sink_key, std::string journal = {}) : sink(std::move(sink_key)), journal_key(std::move(journal)) {
    config.provider.endpoint_url = providers::messages_url(ep.base_url());
    config.provider.api_key = "sk-test";
    config.provider.model = "test-model";
    config.provider.context_window = 128000;
    // A directory of its own lets each round use plain relative paths such as "a.txt" without
    // meeting another round's files.
    config.work_dir = test::fresh_dir("cpwork");
    config.permission = kPermissionFull;
  }

  // Scripts two replies, the tool call and then a closing text, because a turn with one tool step
  // makes two requests. Both are queued before the turn starts, and `run_turn` returns once the
  // turn is over, so callers can check files and records straight away.
  TurnOutcome run(const std::string& id, const std::string& name, const Json& input) {
    ep.enqueue(ModelEndpoint::sse(one_call(id, name, input)));
    ep.enqueue(ModelEndpoint::sse(test::text_answer({"好了"})));
    InputMessage m{"改一下", {}};
    const std::string system = "系统提示";
    TurnInputs in{.system_prompt = system,
                  .sink = sink,
                  .background = nullptr,
                  .queue = nullptr,
                  .client = *client,
                  .config = config,
                  .history = history,
                  .message = m,
                  .stop = stop,
                  .tool_state = std::make_shared<SessionToolState>(),
                  .stream_limits = test::TestHost::fast_limits().stream,
                  .tool_key = tool_key,
                  .journal_key = journal_key,
                  .client_share = client};
    return run_turn(in);
  }
  // The request at index 1 is the one sent after the tool ran, and its last message carries the
  // result. `at(1)` throws if the turn stopped after its first request; a message without a tool
  // result gives an empty string.
  std::string result_text() const {
    const Json body = ep.requests().at(1).json();
    for (const Json& b : body["messages"].back()["content"])
      if (b["type"] == "tool_result") return b["content"][0]["text"].get<std::string>();
    return {};
  }
  // Returns the raw payloads in the order the sink received them.
  std::vector<Json> checkpoint_events() const {
    std::vector<Json> out;
    for (const auto& e : sink.events())
      if (e.kind == "checkpoint") out.push_back(e.raw);
    return out;
  }
};

// An edit names its file in advance, so the record can be checked exactly: one entry, numbered
// from 1, plus a copy of the content from before the edit.
TEST(CheckpointRound, AnEditLeavesAnExactRecordWithThePreviousContent) {
  const std::string key = unique_key("cpedit");
  Round r(key);
  test::write_file(r.config.work_dir / "src" / "a.txt", "title: draft\nbody\n");
  const TurnOutcome out =
      r.run("toolu_e", "edit", {{"path", "src/a.txt"}, {"old_string", "draft"}, {"new_string", "final"}});
  EXPECT_FALSE(out.end_text) << *out.end_text;
  EXPECT_EQ(test::read_file_or_empty(r.config.work_dir / "src" / "a.txt"), "title: final\nbody\n");

  const auto index = read_checkpoint_index(checkpoints_dir(), key);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].n, 1u);
  EXPECT_EQ(index[0].tool, "edit");
  EXPECT_EQ(index[0].kind, "exact");
  EXPECT_EQ(index[0].label, "edit src/a.txt");
  // "backed" goes with a file that existed before the step and has a saved copy, in contrast to
  // the "absent" file of the bash test.
  EXPECT_EQ(index[0].files, (std::vector<FileState>{{"src/a.txt", "backed", ""}}));
  // The copy sits under the directory of record 1 at the same relative path as in the work
  // directory, and still says "draft" while the live file says "final".
  auto copy = read_file(checkpoint_files_dir(checkpoints_dir(), key, 1) / "src" / "a.txt");
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, "title: draft\nbody\n");

  const auto events = r.checkpoint_events();
  ASSERT_EQ(events.size(), 1u);
  // Comparing the whole dump also proves that no other fields are present; the wide event further
  // down has `kind` and `count` as well.
  EXPECT_EQ(events[0].dump(), R"({"n":1,"path":"src/a.txt","tool":"edit","type":"checkpoint"})");
  // The window's list answers the new record in its line form.
  auto listed = checkpoint_list_command(key);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // `index[0]` was read back from disk, so this ties the command's answer to the stored record.
  EXPECT_EQ((*listed)[0].dump(), serialize_checkpoint(index[0]));
  // The result text of an exact step is the tool's own.
  EXPECT_EQ(r.result_text().find("检查点"), std::string::npos);
}

// A shell command does not declare which files it will touch, so the change has to be found by its
// effect on the work directory.
TEST(CheckpointRound, ABashStepThatCreatesAFileIsRecordedAndTheModelIsTold) {
  const std::string key = unique_key("cpbash");
  Round r(key);
  // This file exists before the step and is left alone, so it can show what happens to copies of
  // unchanged files.
  test::write_file(r.config.work_dir / "keep.txt", "k");
  r.run("toolu_b", "bash", {{"command", "echo hi > made.txt"}});
  ASSERT_EQ(test::read_file_or_empty(r.config.work_dir / "made.txt"), "hi\n");

  // Checked as a suffix because the note follows whatever the command itself returned.
  EXPECT_TRUE(r.result_text().ends_with(
      "\n\n（这条命令改了文件：新增 made.txt。已经存了检查点，需要时可以撤销。）"))
      << r.result_text();
  const auto index = read_checkpoint_index(checkpoints_dir(), key);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].kind, "wide");
  EXPECT_EQ(index[0].label, "bash echo hi > made.txt（改了 1 个文件）");
  // "absent" records that the file was not there before the step, so there is no earlier content
  // to keep, and "new" marks it as created by the step.
  EXPECT_EQ(index[0].files, (std::vector<FileState>{{"made.txt", "absent", "new"}}));
  // The copy of the untouched file was dropped again.
  EXPECT_FALSE(fs::exists(checkpoint_files_dir(checkpoints_dir(), key, 1) / "keep.txt"));
  const auto events = r.checkpoint_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "wide");
  EXPECT_EQ(events[0]["count"], 1);
}

TEST(CheckpointRound, ASubAgentRecordsUnderItsParentsKeyAndNoKeyRecordsNothing) {
  const std::string parent = unique_key("cpparent");
  // The sink has no key and the journal key is the sub-agent's, so only `tool_key` can lead the
  // record to the parent.
  Round sub("", parent + "-sub1");
  sub.tool_key = parent;
  test::write_file(sub.config.work_dir / "a.txt", "old");
  sub.run("toolu_w", "write", {{"path", "a.txt"}, {"content", "new"}});
  EXPECT_EQ(test::read_file_or_empty(sub.config.work_dir / "a.txt"), "new");
  // The parent's list shows the step and its undo puts the file back.
  const auto index = read_checkpoint_index(checkpoints_dir(), parent);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].label, "write a.txt");
  // The journal key gets no records of its own.
  EXPECT_TRUE(read_checkpoint_index(checkpoints_dir(), parent + "-sub1").empty());
  // Undo is asked for with the parent's key but the sub-agent's work directory, which is where the
  // file was changed.
  ASSERT_TRUE(checkpoint_undo(checkpoints_dir(), parent, sub.config.work_dir, std::nullopt));
  EXPECT_EQ(test::read_file_or_empty(sub.config.work_dir / "a.txt"), "old");

  // Neither the sink nor the turn names a key: the write runs, nothing is recorded in the root.
  Round keyless("");
  test::write_file(keyless.config.work_dir / "b.txt", "old");
  keyless.run("toolu_w2", "write", {{"path", "b.txt"}, {"content", "new"}});
  EXPECT_EQ(test::read_file_or_empty(keyless.config.work_dir / "b.txt"), "new");
  // An empty key joined to the root would name the root itself, so a record filed by mistake would
  // show up as an index directly inside it.
  EXPECT_FALSE(fs::exists(checkpoints_dir() / "index.jsonl"));
  EXPECT_TRUE(keyless.checkpoint_events().empty());
}

}  // namespace
}  // namespace velmo
