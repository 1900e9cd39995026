// Every session event kind built from its struct matches the shared fixture that the page's tests
// read too, kind, sub and raw object alike.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "protocol/session_events.h"

namespace velmo {
namespace {

// Parsing without exceptions turns a missing or broken file into a discarded value. That is not an
// array, so the test stops with a message naming the path instead of throwing.
Json fixture() {
  std::ifstream in(VELMO_SESSION_EVENTS_FIXTURE, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
}

// Collects what the engine hands to its sink.
class RecordingSink : public EventSink {
 public:
  // Wraps the three arguments into one object shaped like a fixture entry, so a mismatch in kind
  // or sub fails just like one in the raw object.
  void event(const std::string& kind, const std::string& sub, Json raw) override {
    events.push_back(Json{{"kind", kind}, {"sub", sub}, {"raw", std::move(raw)}});
  }
  // The remaining overrides only satisfy the interface: output is dropped, approval requests get
  // no receiver, and nothing counts as approved before or allowed unasked.
  void stderr_line(const std::string&) override {}
  void exit(std::optional<int32_t>, const std::string&) override {}
  const std::string& session_key() const override { return key; }
  std::optional<ApprovalReceiver> request_approval(const ApprovalRequest&) override { return std::nullopt; }
  bool approved_before(const std::string&, const Json&) override { return false; }
  void delta(const std::string&, const std::string&) override {}
  void delta_reset() override {}
  bool allow_unasked() override { return false; }

  std::string key = "k";
  // Starts as an array, so events keep the order in which they were emitted.
  Json events = Json::array();
};

// Position links the two sides: the first emit is held against the first fixture entry, and so on.
// Adding, removing or moving an emit needs the same change in the fixture, which the page's tests
// also read.
TEST(SessionEvents, EveryKindMatchesTheSharedFixture) {
  RecordingSink sink;
  emit(sink, NoticeEvent{.text = "模型接口已恢复，继续。"});
  // Fields not named keep the struct's defaults. The three notices differ in their optional parts:
  // none, the resumable flag, and a segment.
  emit(sink, NoticeEvent{.text = "这一轮的工具额度跑满了。", .resumable = true});
  emit(sink, NoticeEvent{.text = "已自动续上第 2/3 段。", .segment = NoticeEvent::Segment{2, 3, 50}});
  emit(sink, TaskStateEvent{.state = "editing", .label = "在改文件", .detail = "src/a.rs"});
  // The numbers in Retry repeat the 1/3 of the detail text, once as data and once for display.
  emit(sink, TaskStateEvent{.state = "retrying", .label = "在重试", .detail = "第 1/3 次", .retry = TaskStateEvent::Retry{1, 3}});
  emit(sink, ToolLevelEvent{.tool_use_id = "toolu_1", .level = "L1", .label = "改项目"});
  emit(sink, PromptEvent{.text = "改一下标题"});
  // Json::array states that this is a list. Plain braces around a single Json value can collapse
  // to the value itself.
  emit(sink, PromptEvent{.text = "看这张图",
                         .images = Json::array({Json{{"file", "img-1.png"}, {"mime", "image/png"}, {"bytes", 68}}})});
  emit(sink, UserEvent{.content = Json::array(
                           {Json{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "ok"}}})});
  emit(sink, AssistantEvent{.content = Json::array({Json{{"type", "text"}, {"text", "好的"}}}),
                            .input_tokens = 1200,
                            .cache_read_input_tokens = 800,
                            .output_tokens = 35});
  emit(sink, InitEvent{.model = "glm-4.6",
                       .cwd = "/home/u/项目",
                       .shell = "bash",
                       .shell_path = "/usr/bin/bash",
                       .tools = {"read", "write", "bash"}});
  // The costs agree with the rate: 0.5 USD times 7.2 is 3.6 CNY.
  emit(sink, ResultEvent{.duration_ms = 5200,
                         .ttft_ms = 900,
                         .num_turns = 2,
                         .total_cost_usd = 0.5,
                         .total_cost_cny = 3.6,
                         .usd_to_cny = 7.2,
                         .cost_source = "builtin",
                         .result = "改好了",
                         .input_tokens = 1200,
                         .cache_read_input_tokens = 800,
                         .output_tokens = 35,
                         .tool_calls = 1});
  // A failed turn that leaves out the token counts and both totals, which shows how unset fields
  // appear in the raw object.
  emit(sink, ResultEvent{.is_error = true,
                         .duration_ms = 10,
                         .num_turns = 1,
                         .cost_in_cny = true,
                         .usd_to_cny = 7.2,
                         .cost_source = "fallback",
                         .compactions = 1,
                         .result = "已停止"});
  emit(sink, CompactEvent{.before_tokens = 90000,
                          .after_tokens = 12000,
                          .dropped_messages = 40,
                          .kept_messages = 6,
                          .summary = "之前改了登录页"});
  emit(sink, CheckpointEvent{.n = 3, .tool = "edit", .path = "src/main.ts"});
  // The wide form carries a label and a file list in place of the single path used above; its
  // label speaks of two files and two are listed.
  emit(sink, CheckpointEvent{.n = 4,
                             .tool = "bash",
                             .wide = CheckpointEvent::Wide{.label = "bash npm run fmt · 2 个文件",
                                                           .files = {{"a.ts", "backed", "changed"},
                                                                     {"b.ts", "absent", "new"}}}});
  emit(sink, ApprovalCachedEvent{.tool = "bash", .signature = "bash:npm test"});

  const Json expected = fixture();
  ASSERT_TRUE(expected.is_array()) << "fixture missing or not JSON: " << VELMO_SESSION_EVENTS_FIXTURE;
  // Stops on a length mismatch, because the loop below indexes both arrays up to the fixture's
  // size.
  ASSERT_EQ(sink.events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sink.events[i], expected[i]) << "entry " << i;
}

}  // namespace
}  // namespace velmo
