// Sub-agents against the loopback model endpoint: the prompt check, the system prompt and tool list
// they are sent with, how the answer is made from the turn's outcome, and background runs.
#include "agent/subagent.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <thread>

#include "agent_test_support.h"
#include "core/tool_journal.h"
#include "http/session_client.h"
#include "providers/endpoints.h"
#include "support/test_env.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using fakes::AnthropicStream;
using fakes::ModelEndpoint;
namespace fs = std::filesystem;

// Sizes in UTF-8 bytes of the two prompts with no skill installed. A change to the wording of
// either prompt has to be followed here.
constexpr size_t kWritePromptBytes = 682;
constexpr size_t kReadonlyPromptBytes = 497;
// Head and tail frame the skill names, which are joined with "、". The block is appended to the
// plain prompt, so the expected text can be put together as plain prompt, head, names, tail.
constexpr const char* kSkillsHead = "\n\n# 已装技能（只有名字）\n\n";
constexpr const char* kSkillsTail = "\n\n觉得哪个对得上，就用 skill 工具加载它，别凭名字猜做法。";

// An answer with one complete "read" call. Its output count is fixed at 5, which the sum over the
// rounds relies on; `in` and `cache` go into the message start.
std::string read_answer(const std::string& id, const std::string& path, uint64_t in = 10, uint64_t cache = 0) {
  return AnthropicStream()
      .message_start(in, cache)
      .tool_use_block(0, id, "read", {Json{{"path", path}}.dump()})
      .message_delta("tool_use", 5)
      .message_stop()
      .body();
}

// Holds what a parent session would lend its sub-agents. All runs made from one harness share the
// endpoint, the stop flag and the tool state, so a test can raise the flag or inspect the state
// while a run is going on.
struct SubagentHarness {
  ModelEndpoint ep;
  fs::path skills = test::fresh_dir("skills");  // empty unless a test installs skills
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SessionToolState> tool_state = std::make_shared<SessionToolState>();

  // Prepares a run without starting it, so a test can still change the parent key or the
  // permission before passing it on.
  SubagentRun run(Json input, ToolMode mode = ToolMode::readonly_subagent) {
    SubagentRun r;
    r.client = http::session_http_client();
    r.config.provider.endpoint_url = providers::messages_url(ep.base_url());
    r.config.provider.api_key = "sk-test";
    r.config.provider.model = "test-model";
    r.config.provider.context_window = 128000;
    r.config.work_dir = test::fresh_dir("work");
    r.input = std::move(input);
    r.mode = mode;
    // The same flag object, not a copy of its value: raising h.stop after the start reaches the
    // running sub-agent.
    r.stop = stop;
    r.parent_key = "a1700000000001";
    r.tool_state = tool_state;
    r.stream_limits = test::TestHost::fast_limits().stream;
    r.skills_folder = skills;
    return r;
  }
  Json request(size_t i) const { return ep.requests().at(i).json(); }
};

// Keeps the order of the request, so comparing with a list checks the order of the tools as well
// as the set.
std::vector<std::string> tool_names(const Json& body) {
  std::vector<std::string> out;
  for (const auto& t : body["tools"]) out.push_back(t["name"].get<std::string>());
  return out;
}

// Eight inputs without a usable prompt: missing, null, a number, blank in ASCII, blank with an
// ideographic space, a list, and two inputs that are not objects at all. No answer is queued,
// since none of them may reach the model.
TEST(Subagent, MissingOrBlankPromptIsRefusedWithoutAModelCall) {
  SubagentHarness h;
  for (const Json& input : {Json::object(), Json{{"prompt", nullptr}}, Json{{"prompt", 5}}, Json{{"prompt", "   "}},
                            Json{{"prompt", "\u3000\n\t"}}, Json{{"prompt", Json::array({"查一下"})}},
                            Json::array({Json{{"prompt", "查一下"}}}), Json("查一下")}) {
    const SubagentResult r = run_subagent(h.run(input));
    EXPECT_EQ(r.text, kSubagentMissingPrompt) << input.dump();
    EXPECT_TRUE(r.is_error);
    EXPECT_FALSE(r.skipped);
    EXPECT_EQ(r.input_tokens + r.cache_read_input_tokens + r.output_tokens, 0u);
  }
  EXPECT_TRUE(h.ep.requests().empty());
}

TEST(Subagent, SendsTheTrimmedPromptWithTheModePromptAndItsTools) {
  struct Row {
    ToolMode mode;
    size_t prompt_bytes;
    std::vector<std::string> tools;
  };
  const std::vector<std::string> readonly = {"read", "glob", "grep", "skill"};
  const std::vector<std::string> writing = {"read", "write", "edit", "glob", "grep", "skill"};
  // The third row asks for the main mode and must get the read-only prompt and tools.
  for (const Row& row : {Row{ToolMode::readonly_subagent, kReadonlyPromptBytes, readonly},
                         Row{ToolMode::write_subagent, kWritePromptBytes, writing},
                         Row{ToolMode::main, kReadonlyPromptBytes, readonly}}) {  // never the main tool set
    SubagentHarness h;
    // The answer comes in two pieces with white space at its outer ends. They are joined first and
    // trimmed afterwards, so the colon is followed directly by "在".
    h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"  结论：", "在 a.cpp 第 3 行。\n\n"})));
    const SubagentResult r = run_subagent(h.run(Json{{"prompt", " \n 查 a.cpp 里的入口\u3000 "}}, row.mode));
    EXPECT_EQ(r.text, "结论：在 a.cpp 第 3 行。");
    EXPECT_FALSE(r.is_error);
    ASSERT_EQ(h.ep.requests().size(), 1u);
    const Json body = h.request(0);
    const std::string system = body["system"].get<std::string>();
    EXPECT_EQ(system.size(), row.prompt_bytes);
    EXPECT_FALSE(system.ends_with("\n"));
    EXPECT_EQ(system, subagent_system_prompt(row.mode, h.skills));
    EXPECT_EQ(tool_names(body), row.tools);
    // One message in all: the sub-agent starts with its prompt and sees nothing of the parent's
    // conversation.
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0],
              (Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "查 a.cpp 里的入口"}}})}}));
  }
}

TEST(Subagent, ItsPromptGrantsTheParentNoPictureEditConsent) {
  // The prompt is the model's writing, not the user's: it must not count as the user's own words.
  SubagentHarness h;
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"好"})));
  const SubagentResult r = run_subagent(h.run(Json{{"prompt", "帮我把这张图抠图"}}));
  EXPECT_EQ(r.text, "好");
  // Both fields belong to the state shared with the parent. The prompt asks for a picture edit,
  // yet neither the consent nor the parent's turn count may move.
  EXPECT_FALSE(h.tool_state->image_edit_requested.load());
  EXPECT_EQ(h.tool_state->turn_number.load(), 0u);
}

TEST(Subagent, SystemPromptNamesTheSkillFolders) {
  SubagentHarness h;
  // The folder name is what must be listed, not the different name in the front matter. This
  // folder is also created first but has to come second, which shows that the names are sorted.
  test::write_file(h.skills / "zeta" / "SKILL.md", "---\nname: 完全不同的名字\ndescription: d\n---\n正文\n");
  test::write_file(h.skills / "alpha" / "SKILL.md", "# alpha\n");
  test::write_file(h.skills / "no-skill-file" / "README.md", "x");
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"好"})));
  run_subagent(h.run(Json{{"prompt", "看看"}}, ToolMode::write_subagent));
  const std::string system = h.request(0)["system"].get<std::string>();
  // The folder holding just a README.md does not appear. The plain prompt is taken by asking for
  // the same mode with an empty skills folder.
  EXPECT_EQ(system, subagent_system_prompt(ToolMode::write_subagent, test::fresh_dir("none")) + kSkillsHead +
                        "alpha、zeta" + kSkillsTail);

  // All of them, however many.
  const fs::path many = test::fresh_dir("many");
  std::string names;
  // Zero padding makes the sorted order equal the counting order, s000 to s199; without it s10
  // would sort before s2 and the expected string would not match.
  for (int i = 0; i < 200; ++i) {
    const std::string name = fmt::format("s{:03}", i);
    test::write_file(many / name / "SKILL.md", "x");
    names += (i ? "、" : "") + name;
  }
  EXPECT_TRUE(subagent_system_prompt(ToolMode::readonly_subagent, many).ends_with(kSkillsHead + names + kSkillsTail));
}

TEST(Subagent, TokensOfEveryRoundAreSummed) {
  SubagentHarness h;
  h.ep.enqueue(ModelEndpoint::sse(read_answer("toolu_1", "missing.txt", 100, 40)));
  h.ep.enqueue(ModelEndpoint::sse(AnthropicStream()
                                      .message_start(150, 60)
                                      .text_block(0, {"没找到这个文件。"})
                                      .message_delta("end_turn", 9)
                                      .message_stop()
                                      .body()));
  const SubagentResult r = run_subagent(h.run(Json{{"prompt", "读 missing.txt"}}));
  EXPECT_EQ(h.ep.requests().size(), 2u);
  EXPECT_EQ(r.text, "没找到这个文件。");
  // Input is 100 + 150, cache reads are 40 + 60 and output is 5 + 9. The read of the missing file
  // fails, but a failed tool inside the run does not make the sub-agent's result an error.
  EXPECT_EQ(r.input_tokens, 250u);
  EXPECT_EQ(r.cache_read_input_tokens, 100u);
  EXPECT_EQ(r.output_tokens, 14u);
  EXPECT_FALSE(r.is_error);
}

TEST(Subagent, AnEndTextBecomesTheNote) {
  SubagentHarness h;
  h.stop->store(true);  // stopped before its first model call: the turn ends with its end text
  const SubagentResult r = run_subagent(h.run(Json{{"prompt", "查一下"}}));
  EXPECT_TRUE(h.ep.requests().empty());
  EXPECT_EQ(r.text, "\n\n（这个子助手没跑完：这一轮没有产生任何回复（模型一次都没被调用）。再问一次试试。）");
  EXPECT_FALSE(r.is_error);
}

TEST(Subagent, NothingWrittenWithinItsRoundsGivesTheEmptyAnswerText) {
  SubagentHarness h;
  // Each round reads another file. Three identical calls in a row would end the turn through the
  // repeat guard, and the run would not reach its limit of rounds.
  for (uint32_t i = 0; i < kSubagentRoundsPerSegment; ++i)
    h.ep.enqueue(ModelEndpoint::sse(read_answer(fmt::format("toolu_{}", i), fmt::format("f{}.txt", i))));
  const SubagentResult r = run_subagent(h.run(Json{{"prompt", "一直读"}}));
  EXPECT_EQ(h.ep.requests().size(), size_t(kSubagentRoundsPerSegment));  // one segment of 20 rounds
  // Running out of rounds without any text gives this fixed answer, not the note about an
  // unfinished run that a stop leaves.
  EXPECT_EQ(r.text, kSubagentEmptyAnswer);
  EXPECT_FALSE(r.is_error);
}

// The part after "{parent}-sub{n}-".
std::string process_part(const std::string& key, const std::string& head) {
  // A wrong head is recorded as a failure and gives an empty string, which the caller checks as
  // well.
  EXPECT_TRUE(key.starts_with(head)) << key;
  return key.starts_with(head) ? key.substr(head.size()) : std::string();
}

TEST(Subagent, KeysCountPerParentAndNeverMeetThoseOfAnotherProcess) {
  // The number counts per parent while the tag is the same for the whole process: a-keys-1 gets
  // sub1 and then sub2 with one tag, and a-keys-2 starts again at sub1 with that tag.
  const std::string tag = process_part(next_subagent_key("a-keys-1"), "a-keys-1-sub1-");
  EXPECT_FALSE(tag.empty());
  EXPECT_EQ(next_subagent_key("a-keys-1"), "a-keys-1-sub2-" + tag);
  EXPECT_EQ(next_subagent_key("a-keys-2"), "a-keys-2-sub1-" + tag);
  EXPECT_FALSE(next_subagent_key("").empty());
  for (char c : tag) EXPECT_TRUE((c >= '0' && c <= '9') || c == '-') << tag;

  // Another process counting from 1 for the same parent (a session resumed after a restart) gives
  // other keys.
  const std::string theirs = test::run_in_child([] { return next_subagent_key("a-keys-3"); });
  // Taken after the child's key. The child counted in its own memory, so this process still starts
  // at sub1 and the tag alone keeps the two keys apart.
  const std::string ours = next_subagent_key("a-keys-3");
  EXPECT_TRUE(theirs.starts_with("a-keys-3-sub1-")) << theirs;
  EXPECT_TRUE(ours.starts_with("a-keys-3-sub1-")) << ours;
  EXPECT_NE(theirs, ours);
}

TEST(Subagent, WritesUnderItsOwnJournalKey) {
  SubagentHarness h;
  SubagentRun run = h.run(Json{{"prompt", "写一个文件"}}, ToolMode::write_subagent);
  // A parent key of its own, so that the journal files found by prefix below come from this run
  // and not from another test that uses the harness's default key.
  run.parent_key = "a1700000000099";
  // Under full permission the write goes ahead without a question; a sub-agent run here has nobody
  // to answer one.
  run.config.permission = kPermissionFull;
  h.ep.enqueue(ModelEndpoint::sse(AnthropicStream()
                                      .message_start(10)
                                      .tool_use_block(0, "toolu_w1", "write",
                                                      {Json{{"path", "out.txt"}, {"content", "新内容\n"}}.dump()})
                                      .message_delta("tool_use", 5)
                                      .message_stop()
                                      .body()));
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"写好了 out.txt。"})));
  const fs::path work = run.config.work_dir;
  const SubagentResult r = run_subagent(run);
  EXPECT_EQ(r.text, "写好了 out.txt。");
  EXPECT_EQ(test::read_file_or_empty(work / "out.txt"), "新内容\n");
  std::string journal;
  std::error_code ec;
  // The process tag in the key is not known here, so the file is found by its prefix. With the
  // error code a missing folder gives no entries, and the check below then fails on an empty
  // journal.
  for (const auto& entry : fs::directory_iterator(tool_journal_path("x").parent_path(), ec))
    if (entry.path().filename().string().starts_with("a1700000000099-sub1-"))
      journal += test::read_file_or_empty(entry.path());
  EXPECT_NE(journal.find("toolu_w1"), std::string::npos);
  // Nothing may land under the empty key, where entries of different sessions would mix.
  EXPECT_EQ(test::read_file_or_empty(tool_journal_path("")).find("toolu_w1"), std::string::npos);
}

// Collects from `bg` until something has finished (at most 20 s).
std::vector<std::pair<std::string, std::optional<SubagentResult>>> collect(BackgroundAgents& bg) {
  // Returns the first batch that is not empty, which need not hold every run that was started. On
  // a timeout the list is empty, and the caller's size check reports it.
  const auto until = MonoClock::now() + 20s;
  while (MonoClock::now() < until) {
    auto done = take_finished_subagents(bg);
    if (!done.empty()) return done;
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

TEST(BackgroundSubagents, FinishedRunIsCollectedOnce) {
  SubagentHarness h;
  BackgroundAgents bg(h.stop);
  EXPECT_TRUE(take_finished_subagents(bg).empty());
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"后台的结论"}, 30, 4)));
  start_background_subagent(bg, h.run(Json{{"prompt", "后台查"}}), "toolu_bg1");
  // True as soon as the run is handed over, whether or not it has finished. The id stays known
  // after collection, while the result itself is given out once.
  EXPECT_TRUE(dispatched_to_background(bg, "toolu_bg1"));
  EXPECT_FALSE(dispatched_to_background(bg, "toolu_other"));
  auto done = collect(bg);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].first, "toolu_bg1");
  ASSERT_TRUE(done[0].second.has_value());
  EXPECT_EQ(done[0].second->text, "后台的结论");
  EXPECT_EQ(done[0].second->input_tokens, 30u);
  EXPECT_EQ(done[0].second->output_tokens, 4u);
  EXPECT_TRUE(take_finished_subagents(bg).empty());
  EXPECT_TRUE(dispatched_to_background(bg, "toolu_bg1"));  // still known as handed over
}

TEST(BackgroundSubagents, TheParentsStopFlagStopsItBeforeItsNextModelCall) {
  SubagentHarness h;
  BackgroundAgents bg(h.stop);
  // The first answer arrives slowly and asks for a tool; the flag is raised meanwhile.
  h.ep.enqueue(ModelEndpoint::sse_split(read_answer("toolu_1", "a.txt"), 40, 20));
  // Queued so that a missed stop shows as a second request with a readable answer.
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"不该走到这里"})));
  start_background_subagent(bg, h.run(Json{{"prompt", "读 a.txt"}}), "toolu_bg2");
  // The flag must not go up before the first request is out, or the run would end without any
  // model call, which is another case with another outcome.
  ASSERT_TRUE(h.ep.wait_for_requests(1));
  h.stop->store(true);
  auto done = collect(bg);
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0].second.has_value());
  EXPECT_EQ(h.ep.requests().size(), 1u);
  EXPECT_TRUE(done[0].second->text.starts_with("\n\n（这个子助手没跑完：")) << done[0].second->text;
}

TEST(BackgroundSubagents, EndOfTheSessionStopsAndWaitsForRunningOnes) {
  SubagentHarness h;
  // An answer that begins and then stalls, so the run cannot end by itself while the block below
  // is left.
  h.ep.enqueue(ModelEndpoint::sse_then_stall(AnthropicStream().message_start(5).body()));
  const auto started = MonoClock::now();
  {
    // Declared in an inner block so that its destructor runs while the endpoint still exists; the
    // run must be over before the harness goes.
    BackgroundAgents bg(h.stop);
    start_background_subagent(bg, h.run(Json{{"prompt", "慢慢查"}}), "toolu_bg3");
    ASSERT_TRUE(h.ep.wait_for_requests(1));
  }  // the session's end: its flag is raised and the run is waited for
  // The test does not raise the flag itself, so finding it set shows that the destructor did.
  EXPECT_TRUE(h.stop->load());
  EXPECT_LT(MonoClock::now() - started, 15s);
  h.ep.release_stalls();
}

TEST(ForegroundSubagents, RunTogetherAndAnswerInOrder) {
  SubagentHarness h;
  // Two equal answers, because the two runs reach the endpoint in no fixed order and either may
  // take either one.
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"同一个结论"}, 10, 2)));
  h.ep.enqueue(ModelEndpoint::sse(test::text_answer({"同一个结论"}, 10, 2)));
  std::vector<SubagentRun> runs;
  runs.push_back(h.run(Json{{"prompt", "查一"}}));
  // Placed in the middle: it ends at once, and its result must still stand at index 1 between
  // those of the slower runs.
  runs.push_back(h.run(Json{{"prompt", "  "}}));  // refused without a call
  runs.push_back(h.run(Json{{"prompt", "查三"}}, ToolMode::write_subagent));
  const auto results = run_subagents_together(std::move(runs));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].text, "同一个结论");
  EXPECT_TRUE(results[1].is_error);
  EXPECT_EQ(results[1].text, kSubagentMissingPrompt);
  EXPECT_EQ(results[2].text, "同一个结论");
  EXPECT_EQ(results[0].input_tokens + results[2].input_tokens, 20u);
  EXPECT_EQ(h.ep.requests().size(), 2u);
  EXPECT_TRUE(run_subagents_together({}).empty());
}

}  // namespace
}  // namespace velmo
