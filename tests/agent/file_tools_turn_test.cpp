// One agent turn in which the model reads a file, edits it and greps the workspace, through a window
// session, the real HTTP client and the loopback model endpoint: the file changes on disk and every
// tool result goes back to the model in the next request.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/sessions.h"
#include "agent_test_support.h"
#include "core/config.h"
#include "core/data_root.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using fakes::AnthropicStream;
using fakes::ModelEndpoint;

std::string tool_call(const std::string& id, const std::string& name, const Json& input) {
  const std::string args = input.dump();
  // The input arrives in two fragments, as a streaming model sends it.
  const size_t half = args.size() / 2;
  return AnthropicStream()
      .message_start(20)
      .text_block(0, {"好的"})
      .tool_use_block(1, id, name, {args.substr(0, half), args.substr(half)})
      .message_delta("tool_use", 9)
      .message_stop()
      .body();
}

using test::tool_result_text;

// The last message of a request must be the user message that answers the previous tool call.
Json last_tool_result(const Json& body, const std::string& id) {
  const Json& last = body.at("messages").back();
  EXPECT_EQ(last.at("role"), "user");
  for (const auto& block : last.at("content"))
    if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == id) return block;
  ADD_FAILURE() << "no tool_result for " << id << " in " << last.dump();
  return Json::object();
}

TEST(FileToolsTurn, ReadEditGrepChangeTheFileAndEveryResultReachesTheModel) {
  fakes::ModelEndpoint ep;
  test::TestHost t;
  Settings s = test::endpoint_settings(ep);
  s.permission_mode = "full";
  ASSERT_TRUE(save_settings_to_disk(s).has_value());

  // The session works in the workspace folder; this test keeps to a folder of its own there.
  const std::string folder = "file-tools-turn";
  const fs::path file = workspace_dir() / folder / "notes.txt";
  test::write_file(file, "title: draft\r\nbody: keep\r\n");
  test::write_file(workspace_dir() / folder / "other.md", "nothing here\n");
  const std::string rel = folder + "/notes.txt";

  ep.enqueue(ModelEndpoint::sse(tool_call("toolu_read", "read", {{"path", rel}})));
  ep.enqueue(ModelEndpoint::sse(
      tool_call("toolu_edit", "edit", {{"path", rel}, {"old_string", "title: draft\nbody"}, {"new_string", "title: final\nbody"}})));
  ep.enqueue(ModelEndpoint::sse(tool_call("toolu_grep", "grep", {{"pattern", "final|keep"}, {"path", folder}})));
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"改好了"})));

  auto key = start_agent_session(t.host);
  ASSERT_TRUE(key.has_value()) << key.error();
  ASSERT_TRUE(send_agent_message(t.host, *key, "把标题改成 final", {}).has_value());
  ASSERT_TRUE(t.bus.wait_kind("result"));

  const Json result = t.bus.kind("result").back()["raw"];
  EXPECT_EQ(result["subtype"], "success") << result.dump();
  EXPECT_TRUE(result["result"].get<std::string>().ends_with("改好了")) << result["result"];
  EXPECT_EQ(result["tool_calls"], 3);
  EXPECT_TRUE(t.bus.of("session-approval").empty());  // full permission: nobody was asked

  // The edit reached the disk, keeping the file's CRLF line ends.
  EXPECT_EQ(test::read_file_or_empty(file), "title: final\r\nbody: keep\r\n");

  ASSERT_EQ(ep.request_count(), 4u);
  const Json read = last_tool_result(ep.requests()[1].json(), "toolu_read");
  EXPECT_EQ(tool_result_text(read), "     1\ttitle: draft\n     2\tbody: keep\n");
  EXPECT_EQ(read.value("is_error", true), false);

  const Json edit = last_tool_result(ep.requests()[2].json(), "toolu_edit");
  EXPECT_EQ(tool_result_text(edit), "已替换 1 处（起始第 1 行），只动了这一处。文件现在 26 字节。");
  EXPECT_EQ(edit.value("is_error", true), false);

  const Json grep = last_tool_result(ep.requests()[3].json(), "toolu_grep");
  EXPECT_EQ(tool_result_text(grep), folder + "/notes.txt:1:title: final\n" + folder + "/notes.txt:2:body: keep\n\n共 2 条（扫了 2 个文本文件）");
  EXPECT_EQ(grep.value("is_error", true), false);

  // Each request carries the whole conversation so far: the earlier results stay in place.
  const Json last = ep.requests()[3].json()["messages"];
  ASSERT_EQ(last.size(), 7u);  // user, then three times assistant + results
  EXPECT_EQ(last[1]["content"][1]["type"], "tool_use");
  EXPECT_EQ(last[1]["content"][1]["id"], "toolu_read");
  EXPECT_EQ(last[2]["content"][0]["tool_use_id"], "toolu_read");
  EXPECT_EQ(last[4]["content"][0]["tool_use_id"], "toolu_edit");
  EXPECT_EQ(last[3]["content"][1]["input"]["new_string"], "title: final\nbody");
}

}  // namespace
}  // namespace velmo
