// Tool call ids that repeat, or that never came: every new call runs, in both wire forms, within a
// turn and across turns of one session.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "agent/sessions.h"
#include "agent_test_support.h"
#include "core/config.h"
#include "core/data_root.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using fakes::ModelEndpoint;
using fakes::OpenAiStream;

Json call_ids_write(const std::string& path, const std::string& content) {
  return Json{{"path", path}, {"content", content}};
}

std::string openai_write(const std::string& id, const Json& input) {
  return OpenAiStream().tool_call(0, id, "write", input.dump()).finish("tool_calls").usage(9, 2).done().body();
}


// The ids of the tool calls the requests carried back to the model, in either form.
std::set<std::string> answered_ids(const fakes::ModelEndpoint& ep) {
  std::set<std::string> ids;
  for (const auto& request : ep.requests()) {
    const Json body = request.json();
    for (const Json& m : body["messages"]) {
      if (m.value("role", "") == "tool") ids.insert(m["tool_call_id"].get<std::string>());
      if (m.contains("content") && m["content"].is_array())
        for (const Json& b : m["content"])
          if (b.value("type", "") == "tool_result") ids.insert(b["tool_use_id"].get<std::string>());
    }
  }
  return ids;
}

class CallIds : public ::testing::Test {
 protected:
  void SetUp() override {
    choose_data_root();
    work = workspace_dir() / "call-ids";
    fs::remove_all(work);
  }
  // A session whose calls run unasked, in the given form.
  std::string start(const std::string& api_format) {
    Settings s = test::endpoint_settings(ep, "test-model", api_format);
    s.permission_mode = "full";
    EXPECT_TRUE(save_settings_to_disk(s).has_value());
    auto key = start_agent_session(t.host);
    EXPECT_TRUE(key.has_value()) << (key ? "" : key.error());
    return key.value_or("");
  }
  void turn(const std::string& key, const std::string& text, size_t n) {
    ASSERT_TRUE(send_agent_message(t.host, key, text, {}).has_value());
    ASSERT_TRUE(t.bus.wait_kind("result", n));
    EXPECT_EQ(t.bus.kind("result").at(n - 1)["raw"]["is_error"], false) << t.bus.kind("result").at(n - 1);
  }
  ModelEndpoint ep;
  test::TestHost t;
  fs::path work = fs::path();
};

TEST_F(CallIds, AnIdRepeatedWithAnotherInputIsANewCall) {
  const std::string key = start("anthropic");
  const Json first = call_ids_write("call-ids/one.txt", "一");
  const Json second = call_ids_write("call-ids/two.txt", "二");
  // The same id in two answers of one turn, then again in the next turn.
  ep.enqueue(ModelEndpoint::sse(test::tool_call_answer("toolu_same", "write", first)));
  ep.enqueue(ModelEndpoint::sse(test::tool_call_answer("toolu_same", "write", second)));
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"都写了"})));
  turn(key, "写两个文件", 1);
  EXPECT_EQ(test::read_file_or_empty(work / "one.txt"), "一");
  EXPECT_EQ(test::read_file_or_empty(work / "two.txt"), "二");

  fs::remove(work / "one.txt");
  ep.enqueue(ModelEndpoint::sse(
      test::tool_call_answer("toolu_same", "write", call_ids_write("call-ids/three.txt", "三"))));
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"又写了"})));
  // The very call done before is still answered from the journal, not run again.
  ep.enqueue(ModelEndpoint::sse(test::tool_call_answer("toolu_same", "write", first)));
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"不重跑"})));
  turn(key, "再写一个", 2);
  EXPECT_EQ(test::read_file_or_empty(work / "three.txt"), "三");
  turn(key, "把第一个再写一遍", 3);
  EXPECT_FALSE(fs::exists(work / "one.txt"));
  const Json last = ep.requests().back().json()["messages"].back()["content"].at(0);
  EXPECT_NE(test::tool_result_text(last).find("**已经执行过**"), std::string::npos) << last;
  EXPECT_EQ(ep.refused_count(), 0u);
}

TEST_F(CallIds, ChatCompletionCallsWithoutIdsGetIdsOfTheirOwn) {
  const std::string key = start("openai");
  ep.enqueue(ModelEndpoint::sse(openai_write("", call_ids_write("call-ids/a.txt", "甲"))));
  ep.enqueue(ModelEndpoint::sse(openai_write("", call_ids_write("call-ids/b.txt", "乙"))));
  ep.enqueue(ModelEndpoint::sse(test::openai_text_answer("好")));
  turn(key, "写两个", 1);
  ep.enqueue(ModelEndpoint::sse(openai_write("", call_ids_write("call-ids/c.txt", "丙"))));
  ep.enqueue(ModelEndpoint::sse(test::openai_text_answer("好")));
  turn(key, "再写一个", 2);
  for (const auto& [name, text] : {std::pair{"a.txt", "甲"}, {"b.txt", "乙"}, {"c.txt", "丙"}})
    EXPECT_EQ(test::read_file_or_empty(work / name), text) << name;
  // Three calls, three different ids, each answered.
  const std::set<std::string> ids = answered_ids(ep);
  EXPECT_EQ(ids.size(), 3u);
  for (const std::string& id : ids) EXPECT_TRUE(id.starts_with("toolu_")) << id;
  EXPECT_EQ(ep.refused_count(), 0u);
}

}  // namespace
}  // namespace velmo
