// Agent sessions end to end: the command bodies, the session thread, the window sink and the turn,
// against the loopback model endpoint through the real HTTP client.
#include "agent/sessions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/resume.h"
#include "agent_test_support.h"
#include "checkpoint/index.h"
#include "core/base64.h"
#include "core/config.h"
#include "core/data_root.h"
#include "history/log_store.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using fakes::AnthropicStream;
using fakes::ModelEndpoint;
using test::RecordingBus;
using test::TestHost;

// Splits the file at '\n' and marks a last piece that has no newline, so a half-written log line
// can't compare equal to a complete one. "a\nb" gives "a" and "b<no line break>", "a\n" gives just
// "a", and empty text gives no lines.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  const std::string text = test::read_file_or_empty(p);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start) + "<no line break>");
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// `prefix`, then one or more ASCII digits, then `suffix`.
bool digits_between(const std::string& s, const std::string& prefix, const std::string& suffix) {
  // The `<=` demands at least one character in the middle and keeps prefix and suffix from
  // overlapping. With prefix "a" and an empty suffix, "a" fails on size and "a7" goes on to the
  // digit loop.
  if (s.size() <= prefix.size() + suffix.size() || !s.starts_with(prefix) || !s.ends_with(suffix)) return false;
  for (size_t i = prefix.size(); i < s.size() - suffix.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Keeps the order in which the bus got the records. Deltas, stderr lines and exits are other
// events, so they never show up in the list.
std::vector<std::string> kinds(const RecordingBus& bus) {
  std::vector<std::string> out;
  for (const auto& j : bus.of("session-event")) out.push_back(j["kind"].get<std::string>());
  return out;
}

// gtest builds a new fixture for each test, so queued answers and registered sessions don't carry
// over. Members are destroyed in reverse order: the host goes first, while the endpoint its
// sessions talk to still exists.
class Sessions : public ::testing::Test {
 protected:
  ModelEndpoint ep;
  TestHost t;

  // Saves the settings first because start_agent_session fails without a saved configuration. The
  // checks are EXPECT because ASSERT can't be used in a function that returns a value; after a
  // failure the test goes on with an empty key.
  std::string start(const Settings& s) {
    auto saved = save_settings_to_disk(s);
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error());
    auto key = start_agent_session(t.host);
    EXPECT_TRUE(key.has_value()) << (key ? "" : key.error());
    return key.value_or("");
  }
  std::string start() { return start(test::endpoint_settings(ep)); }
};

TEST_F(Sessions, PlainAnswerStreamsAndEndsWithResultWhoseEventsAreTheLog) {
  // The answer comes in two pieces and reports 12 input and 7 output tokens; the usage and cost
  // checks below depend on those numbers.
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"你好", "，世界"}, 12, 7)));
  const std::string key = start();
  EXPECT_TRUE(digits_between(key, "a", "")) << key;
  ASSERT_TRUE(send_agent_message(t.host, key, "你好", {}).has_value());
  // The turn runs on the session's own thread, so nothing may be read from the bus before the
  // result record has arrived.
  ASSERT_TRUE(t.bus.wait_kind("result"));

  EXPECT_EQ(kinds(t.bus), (std::vector<std::string>{"init", "prompt", "task_state", "assistant", "task_state", "result"}));
  const auto events = t.bus.of("session-event");
  for (size_t i = 0; i < events.size(); ++i) {
    // Sequence numbers start at 1 and have no gaps: the record at index 0 carries seq 1.
    EXPECT_EQ(events[i]["seq"], i + 1);
    EXPECT_EQ(events[i]["key"], key);
  }
  // Record keys in declared order; raw keys sorted.
  const auto texts = t.bus.texts_of("session-event");
  // Checked on the emitted text, because a parsed Json sorts its keys and would hide the order
  // that was sent.
  EXPECT_TRUE(texts[0].starts_with("{\"key\":\"" + key + "\",\"seq\":1,\"kind\":\"init\",\"sub\":\"init\",\"t_ms\":"))
      << texts[0];
  EXPECT_NE(texts[0].find("\"raw\":{\"backend\":\"native\""), std::string::npos) << texts[0];
  EXPECT_EQ(events[1]["raw"], Json({{"text", "你好"}}));
  EXPECT_EQ(events[2]["raw"]["state"], "waiting_model");
  EXPECT_EQ(events[4]["raw"]["state"], "done");
  EXPECT_EQ(events[3]["raw"]["message"]["content"],
            Json::parse(R"([{"type":"text","text":"你好，世界"}])"));
  EXPECT_EQ(events[3]["raw"]["message"]["usage"],
            Json::parse(R"({"input_tokens":12,"cache_read_input_tokens":0,"output_tokens":7})"));

  const Json& result = events[5];
  EXPECT_EQ(result["sub"], "success");
  const Json& r = result["raw"];
  EXPECT_EQ(r["type"], "result");
  EXPECT_EQ(r["subtype"], "success");
  EXPECT_EQ(r["is_error"], false);
  EXPECT_EQ(r["result"], "你好，世界");
  EXPECT_EQ(r["num_turns"], 1);
  EXPECT_EQ(r["tool_calls"], 0);
  EXPECT_EQ(r["compactions"], 0);
  EXPECT_EQ(r["cost_source"], "fallback");
  EXPECT_EQ(r["cost_currency"], "usd");
  // "test-model" is charged at the fallback price of 3 per million input and 15 per million output
  // tokens: 0.000036 + 0.000105 = 0.000141.
  EXPECT_DOUBLE_EQ(r["total_cost_usd"].get<double>(), 12 / 1e6 * 3.0 + 7 / 1e6 * 15.0);
  EXPECT_EQ(r["duration_ms"], r["duration_api_ms"]);
  EXPECT_TRUE(texts[5].find("\"raw\":{\"compactions\":0,") != std::string::npos) << texts[5];
  // The two closing braces end "raw" and then the record, so this also pins "raw" as the record's
  // last field.
  EXPECT_TRUE(texts[5].ends_with("\"usd_to_cny\":7.2}}")) << texts[5];

  // The streamed text went out as deltas before the answer was recorded.
  std::vector<std::string> order;
  // Walks all events in one sequence, since the per-event lists can't show how deltas and records
  // interleave.
  for (const auto& e : t.bus.all()) {
    if (e.event == "session-delta") order.push_back("delta:" + e.json()["text"].get<std::string>());
    if (e.event == "session-event" && e.json()["kind"] == "assistant") order.push_back("assistant");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"delta:你好", "delta:，世界", "assistant"}));
  EXPECT_EQ(t.bus.of("session-delta").front(), Json({{"key", key}, {"kind", "text"}, {"text", "你好"}}));


  // The request: the whole conversation, the catalogue, the first max_tokens, streamed.
  ASSERT_EQ(ep.request_count(), 1u);
  const auto req = ep.requests()[0];
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "sk-test");
  const Json body = req.json();
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // The parsed object iterates alphabetically, so this checks that exactly these six keys were
  // sent, not their order in the request.
  EXPECT_EQ(keys, (std::vector<std::string>{"max_tokens", "messages", "model", "stream", "system", "tools"}));
  EXPECT_EQ(body["max_tokens"], 64000);
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["stream"], true);
  // Adding a tool to the catalogue or taking one out changes this number.
  EXPECT_EQ(body["tools"].size(), 16u);
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"user","content":[{"type":"text","text":"你好"}]}])"));
  EXPECT_FALSE(body["system"].get<std::string>().empty());

  // Status while registered; stop ends the session; a later send finds nothing.
  auto status = agent_session_status(t.host, key);
  // Two layers: the outer one fails when the registry can't be read, the inner one is empty when
  // the key isn't registered, as checked after the stop below.
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status)["key"], key);
  EXPECT_EQ((**status)["log_path"], (logs_dir() / ("session-" + key + ".jsonl")).string());
  EXPECT_EQ((**status).dump().find("{\"key\""), 0u);
  stop_agent_session(t.host, key);
  ASSERT_TRUE(t.bus.wait_event("session-exit"));
  EXPECT_EQ(t.bus.texts_of("session-exit").front(),
            fmt::format("{{\"key\":\"{}\",\"code\":0,\"reason\":\"会话已结束\"}}", key));
  EXPECT_EQ(send_agent_message(t.host, key, "还在吗", {}).error(), "会话未启动");
  EXPECT_FALSE(agent_session_status(t.host, key)->has_value());
  // Once the threads are joined no late record can arrive, so the count on the next line is final.
  t.threads.join_all();
  EXPECT_EQ(kinds(t.bus).size(), 6u);  // no result without a turn
  // The log holds exactly the emitted payloads, one line each.
  EXPECT_EQ(lines_of(logs_dir() / ("session-" + key + ".jsonl")), texts);
}

TEST_F(Sessions, PicturesAreSavedReportedAndSentAsImageBlocks) {
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"看到了"})));
  const std::string key = start();
  const std::string png = base64_encode("\x89PNG fake bytes");
  // The second URL lacks ";base64" but its data is still read as base64. It holds the same PNG
  // bytes under a jpeg type, so the type must come from the URL and not from the content.
  ASSERT_TRUE(send_agent_message(t.host, key, "看图", {"data:image/png;base64," + png, "data:image/jpeg," + png})
                  .has_value());
  ASSERT_TRUE(t.bus.wait_kind("result"));
  const Json prompt = t.bus.kind("prompt").at(0)["raw"];
  ASSERT_EQ(prompt["images"].size(), 2u);
  const std::string file0 = prompt["images"][0]["file"];
  // File names are digits, a dash, the picture's index from 0 and an extension, with image/jpeg
  // becoming ".jpg". Error messages, by contrast, number pictures from 1.
  EXPECT_TRUE(digits_between(file0, "", "-0.png")) << file0;
  EXPECT_TRUE(digits_between(prompt["images"][1]["file"].get<std::string>(), "", "-1.jpg"));
  EXPECT_EQ(prompt["images"][0]["mime"], "image/png");
  // The decoded size: one byte for \x89, three for "PNG" and eleven for " fake bytes". The base64
  // text itself is 20 characters long.
  EXPECT_EQ(prompt["images"][0]["bytes"], 15);
  EXPECT_EQ(test::read_file_or_empty(session_images_dir(key) / file0), "\x89PNG fake bytes");

  const Json content = ep.requests()[0].json()["messages"][0]["content"];
  // Two pictures and one text block, with the pictures ahead of the text.
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0], Json::parse(fmt::format(
                            R"({{"type":"image","source":{{"type":"base64","media_type":"image/png","data":"{}"}}}})", png)));
  EXPECT_EQ(content[1]["source"]["media_type"], "image/jpeg");
  EXPECT_EQ(content[2], Json({{"type", "text"}, {"text", "看图"}}));
}

TEST_F(Sessions, ChatCompletionsProvidersAnswerThroughTheSameSession) {
  ep.enqueue(ModelEndpoint::sse(fakes::OpenAiStream().content("你").content("好").finish("stop").usage(9, 2).done().body()));
  // The "openai" argument switches the session to the chat completions path and bearer
  // authorization. The commands and the result record stay the same.
  const std::string key = start(test::endpoint_settings(ep, "deepseek-chat", "openai"));
  ASSERT_TRUE(send_agent_message(t.host, key, "嗨", {}).has_value());
  ASSERT_TRUE(t.bus.wait_kind("result"));
  const Json r = t.bus.kind("result").at(0)["raw"];
  EXPECT_EQ(r["result"], "你好");
  // This model has a price of its own, unlike "test-model", which falls back to the default one.
  EXPECT_EQ(r["cost_source"], "builtin");
  EXPECT_EQ(r["usage"]["input_tokens"], 9);
  const auto req = ep.requests().at(0);
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(req.json()["model"], "deepseek-chat");
}

TEST_F(Sessions, TheLogKeepsTheSkippedMarkThatTheRequestLeavesOut) {
  // Two answers are queued because a tool call makes the turn send a second request with the
  // tool's result. The file doesn't exist, so that result is an error, yet the turn still ends in
  // success.
  ep.enqueue(ModelEndpoint::sse(AnthropicStream()
                                    .message_start(10)
                                    .tool_use_block(0, "toolu_1", "read", {R"({"path":"nope.txt"})"})
                                    .message_delta("tool_use", 5)
                                    .message_stop()
                                    .body()));
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"没有这个文件"})));
  const std::string key = start();
  ASSERT_TRUE(send_agent_message(t.host, key, "读 nope.txt", {}).has_value());
  ASSERT_TRUE(t.bus.wait_kind("result"));
  EXPECT_EQ(t.bus.kind("result").at(0)["sub"], "success");
  ASSERT_EQ(ep.request_count(), 2u);
  EXPECT_EQ(ep.refused_count(), 0u);

  // The log line of the results carries "skipped"; the request that sent them does not.
  Json logged;
  for (const std::string& line : lines_of(logs_dir() / ("session-" + key + ".jsonl"))) {
    const Json e = Json::parse(line);
    // What the person typed is logged under the kind "prompt", so "user" matches the message that
    // carries tool results.
    if (e["kind"] == "user") logged = e["raw"]["message"]["content"].at(0);
  }
  // Without a matching log line `logged` stays null, and the checks below would then compare
  // nothing useful.
  ASSERT_TRUE(logged.is_object());
  EXPECT_EQ(logged["skipped"], false);
  EXPECT_EQ(logged["is_error"], true);
  const Json sent = ep.requests().at(1).json()["messages"].back()["content"].at(0);
  // Comparing the whole block after one erase proves that "skipped" is the only difference between
  // log and request.
  Json expected = logged;
  expected.erase("skipped");
  EXPECT_EQ(sent, expected);
}

TEST(DataUrls, PicturesAreCheckedInOrderBeforeTheSessionIsLookedUp) {
  struct Row {
    std::string url;
    std::string error;  // empty: accepted
    std::string media_type = {};
  };
  // Both the scheme and the media type are case-sensitive: "DATA:" counts as no data URL and
  // "image/PNG" as an unsupported format. The ";base64" part is optional, but the comma and some
  // data after it are required.
  const std::vector<Row> rows = {
      {"data:image/png;base64,AAAA", "", "image/png"},
      {"data:image/png,AAAA", "", "image/png"},
      {"data:image/webp;base64,AAAA", "", "image/webp"},
      {"image/png;base64,AAAA", "第 1 张图格式不对（不是 data URL）"},
      {"DATA:image/png;base64,AAAA", "第 1 张图格式不对（不是 data URL）"},
      {"data:image/png;base64AAAA", "第 1 张图格式不对（缺逗号）"},
      {"data:image/PNG;base64,AAAA", "第 1 张图是不支持的格式 image/PNG（只认 jpeg/png/gif/webp）"},
      {"data:image/svg+xml;base64,AAAA", "第 1 张图是不支持的格式 image/svg+xml（只认 jpeg/png/gif/webp）"},
      {"data:;base64,AAAA", "第 1 张图是不支持的格式 （只认 jpeg/png/gif/webp）"},
      {"data:image/png;base64,", "第 1 张图是空的"},
  };
  for (const auto& row : rows) {
    // The second argument is the picture's number as it appears in the error text, counted from 1.
    auto r = parse_data_url_image(row.url, 1);
    if (row.error.empty()) {
      ASSERT_TRUE(r.has_value()) << row.url << " " << r.error();
      EXPECT_EQ(r->media_type, row.media_type);
      EXPECT_EQ(r->data, "AAAA");
    } else {
      ASSERT_FALSE(r.has_value()) << row.url;
      EXPECT_EQ(r.error(), row.error) << row.url;
    }
  }
  // A bad second picture fails with its number, even for a key that is not registered.
  TestHost t;
  auto r = send_agent_message(t.host, "a1", "x", {"data:image/png;base64,AAAA", "data:text/plain,hi"});
  EXPECT_EQ(r.error(), "第 2 张图是不支持的格式 text/plain（只认 jpeg/png/gif/webp）");
  // The same key without pictures gets the "not started" error, so the picture error above must
  // have been found before the lookup.
  EXPECT_EQ(send_agent_message(t.host, "a1", "x", {}).error(), "会话未启动");
}

TEST_F(Sessions, InterruptDuringASlowStreamEndsTheTurnAndTheNextMessageRuns) {
  // The stream sends one piece of text and then hangs, so the turn can't finish by itself before
  // the interrupt. The second answer is for the message that follows.
  ep.enqueue(ModelEndpoint::sse_then_stall(AnthropicStream().message_start(5).block_start(0, Json{{"type", "text"}, {"text", ""}}).text_delta(0, "慢").body()));
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"好了"})));
  const std::string key = start();
  ASSERT_TRUE(send_agent_message(t.host, key, "慢慢答", {}).has_value());
  // Waiting for the delta puts the interrupt in the middle of the answer. Sent too early, it could
  // hit an idle session, where the next message clears it.
  ASSERT_TRUE(t.bus.wait_event("session-delta"));
  ASSERT_TRUE(interrupt_agent_session(t.host, key).has_value());
  ASSERT_TRUE(t.bus.wait_kind("result"));
  // The stop line is waited for on its own, because the arrival of the result doesn't show that
  // the line is already out.
  ASSERT_TRUE(t.bus.wait_until([](const auto& all) {
    for (const auto& e : all)
      if (e.event == "session-stderr" && e.json()["line"] == "已停下。会话还在，接着说要做什么就行。") return true;
    return false;
  }));
  // A stop is no failure: the result is a success with what was written, and the stop line is the
  // session's only remark.
  const Json first = t.bus.kind("result").at(0)["raw"];
  EXPECT_EQ(first["subtype"], "success");
  EXPECT_EQ(first["is_error"], false);
  EXPECT_EQ(first["result"], "慢");
  EXPECT_EQ(t.bus.stderr_lines(), std::vector<std::string>{"已停下。会话还在，接着说要做什么就行。"});

  ASSERT_TRUE(send_agent_message(t.host, key, "再来", {}).has_value());
  // The count of 2 matters: the first result is still on the bus, so a plain wait would be met at
  // once.
  ASSERT_TRUE(t.bus.wait_kind("result", 2));
  const Json second = t.bus.kind("result").at(1)["raw"];
  EXPECT_EQ(second["subtype"], "success");
  EXPECT_EQ(second["result"], "好了");
  // The second request carries the conversation so far, the cut answer as the assistant's.
  const Json messages = ep.requests().at(1).json()["messages"];
  // User, assistant, user: the cut answer stays in the history, so the roles still alternate.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["content"][0]["text"], "慢慢答");
  EXPECT_EQ(messages[1], Json::parse(R"({"role":"assistant","content":[{"type":"text","text":"慢"}]})"));
  EXPECT_EQ(messages[2]["content"][0]["text"], "再来");
  EXPECT_TRUE(agent_session_status(t.host, key)->has_value());
}

TEST_F(Sessions, StopDuringATurnSendsTheResultThenTheExitAndNoStopLine) {
  ep.enqueue(ModelEndpoint::sse_then_stall(AnthropicStream().message_start(5).block_start(0, Json{{"type", "text"}, {"text", ""}}).text_delta(0, "慢").body()));
  const std::string key = start();
  ASSERT_TRUE(send_agent_message(t.host, key, "慢慢答", {}).has_value());
  ASSERT_TRUE(t.bus.wait_event("session-delta"));
  stop_agent_session(t.host, key);
  ASSERT_TRUE(t.bus.wait_event("session-exit"));
  // Collects just results and exits in bus order, to show that the cut turn is reported before the
  // session's end.
  std::vector<std::string> tail;
  for (const auto& e : t.bus.all()) {
    if (e.event == "session-exit") tail.push_back("exit");
    if (e.event == "session-event" && e.json()["kind"] == "result") tail.push_back("result");
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"result", "exit"}));
  // An interrupt sends this line because the session lives on; a stop must not, since the session
  // is ending.
  for (const auto& line : t.bus.stderr_lines()) EXPECT_NE(line, "已停下。会话还在，接着说要做什么就行。");
  EXPECT_EQ(send_agent_message(t.host, key, "x", {}).error(), "会话未启动");
}

TEST_F(Sessions, StopWhileIdleExitsAtOnceWithoutAResult) {
  const std::string key = start();
  ASSERT_TRUE(t.bus.wait_kind("init"));
  // Interrupting or stopping an unknown key does nothing and gives no error, and the real session
  // is left alone.
  ASSERT_TRUE(interrupt_agent_session(t.host, "a-unknown").has_value());
  stop_agent_session(t.host, "a-unknown");
  stop_agent_session(t.host, key);
  ASSERT_TRUE(t.bus.wait_event("session-exit"));
  t.threads.join_all();
  EXPECT_EQ(kinds(t.bus), std::vector<std::string>{"init"});
  EXPECT_EQ(ep.request_count(), 0u);
}

TEST_F(Sessions, InterruptWhileIdleIsClearedByTheNextMessage) {
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"在"})));
  const std::string key = start();
  ASSERT_TRUE(t.bus.wait_kind("init"));
  ASSERT_TRUE(interrupt_agent_session(t.host, key).has_value());
  // With no turn to end, the flag simply stays set. The guard is a temporary, so the registry is
  // unlocked again at the end of the statement, before the next command needs it.
  EXPECT_TRUE((*t.agents.lock())->at(key).stop->load());
  ASSERT_TRUE(send_agent_message(t.host, key, "在吗", {}).has_value());
  ASSERT_TRUE(t.bus.wait_kind("result"));
  EXPECT_EQ(t.bus.kind("result").at(0)["raw"]["result"], "在");
  // Taking the message reset the flag; had it stayed set, the new turn would have been cut at
  // once.
  EXPECT_FALSE((*t.agents.lock())->at(key).stop->load());
}

TEST_F(Sessions, StartNeedsSavedSettings) {
  // fs::remove doesn't throw when the file is already absent, so the test holds either way.
  fs::remove(config_file_path());
  auto r = start_agent_session(t.host);
  EXPECT_EQ(r.error(), "尚未配置 API 信息，请先完成设置");
  // A failed start must leave no entry behind in the registry.
  EXPECT_TRUE((*t.agents.lock())->empty());
}

TEST_F(Sessions, KeysNeverRepeatWithinOneMillisecondOrOverAnExistingLog) {
  AgentMap agents;
  agents["a1000"] = AgentHandle{};
  fs::create_directories(logs_dir());
  test::write_file(logs_dir() / "session-a1001.jsonl", "");
  // 1000 is taken by a registered agent and 1001 by a log on disk, so the key moves on to 1002. An
  // empty log file is enough, as its existence is what counts.
  EXPECT_EQ(new_session_key(agents, 1000), "a1002");
  EXPECT_EQ(new_session_key(agents, 999), "a999");
  // A negative time is raised to 0 before the key is made.
  EXPECT_EQ(new_session_key({}, -5), "a0");

  ASSERT_TRUE(save_settings_to_disk(test::endpoint_settings(ep)).has_value());
  auto k1 = start_agent_session(t.host);
  // Two starts in a row can fall in the same millisecond, the case in which a key made from the
  // time alone would repeat.
  auto k2 = start_agent_session(t.host);
  ASSERT_TRUE(k1 && k2);
  EXPECT_NE(*k1, *k2);
  EXPECT_EQ((*t.agents.lock())->size(), 2u);
  EXPECT_TRUE((*t.remembered.lock())->contains(*k2));
}

TEST_F(Sessions, PoisonedRegistryFailsTheCommandsButStopPassesOver) {
  try {
    auto lock = t.agents.lock();
    // The guard is destroyed while this exception unwinds, and that marks the registry as
    // poisoned. Catching the exception doesn't undo it.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const std::string broken = "会话状态锁已损坏，请重启应用";
  EXPECT_EQ(send_agent_message(t.host, "a1", "x", {}).error(), broken);
  EXPECT_EQ(interrupt_agent_session(t.host, "a1").error(), broken);
  EXPECT_EQ(agent_session_status(t.host, "a1").error(), broken);
  // Settings are saved first so that a missing configuration can't be the reason for the failure
  // below.
  ASSERT_TRUE(save_settings_to_disk(test::endpoint_settings(ep)).has_value());
  EXPECT_EQ(start_agent_session(t.host).error(), broken);
  // Stop still cancels the session's approvals.
  auto answer = std::make_shared<OneShotAnswer>();
  (*t.pending.lock())->emplace("ap-1", PendingApproval("a1", answer));
  // One request belongs to the stopped session and one to another; only the first may disappear,
  // which leaves one input below.
  for (const auto& [id, key] : {std::pair{"ap-1", "a1"}, std::pair{"ap-2", "a2"}}) {
    ApprovalRequest asked;
    asked.id = id;
    asked.key = key;
    asked.tool = "bash";
    (**t.inputs.lock())[id] = asked;
  }
  stop_agent_session(t.host, "a1");
  bool finished = false;
  // A zero wait just polls. No value together with `finished` set means the request was ended
  // without an answer.
  EXPECT_FALSE(answer->wait_for_ms(0, &finished).has_value());
  EXPECT_TRUE(finished);
  EXPECT_TRUE((*t.pending.lock())->empty());
  EXPECT_EQ((*t.inputs.lock())->size(), 1u);
  // When the registry can't be read, any key counts as live.
  EXPECT_TRUE(is_session_live(t.agents, "a-anything"));
}

TEST(Channel, ASessionThreadThatEndedRefusesMessages) {
  TestHost t;
  {
    InputPair channel = make_input_channel();
    AgentHandle handle;
    handle.key = "a77";
    // The handle takes only the sender. The receiver is left in `channel` and dies at the end of
    // this block, while the registry entry remains.
    handle.input = channel.sender;
    (**t.agents.lock())["a77"] = std::move(handle);
  }  // the receiving end is gone, as when the session thread has ended
  EXPECT_EQ(send_agent_message(t.host, "a77", "x", {}).error(), "会话已结束，请点「重开」");
  // A refused send doesn't unregister the session, so its status can still be asked for.
  EXPECT_TRUE(agent_session_status(t.host, "a77")->has_value());

  InputPair live = make_input_channel();
  ASSERT_TRUE(live.sender->send(InputMessage{"一", {}}));
  ASSERT_TRUE(live.sender->send(InputMessage{"二", {}}));
  // This drops the only sender. The two queued messages still come out in order, and the third
  // receive returns empty instead of waiting for more.
  live.sender.reset();  // closed: what is queued is still taken, then the end
  EXPECT_EQ(live.receiver.recv()->text, "一");
  EXPECT_EQ(live.receiver.try_recv()->text, "二");
  EXPECT_FALSE(live.receiver.recv().has_value());
}

// A shell step that the end of an earlier run cut short (its running mark and its copy, no record)
// is recorded when the session is resumed, and the session says so.
TEST_F(Sessions, AResumeRecordsAShellStepCutShortAndSaysSo) {
  const std::string key = start();
  ep.enqueue(ModelEndpoint::sse(test::text_answer({"好"})));
  ASSERT_TRUE(send_agent_message(t.host, key, "你好", {}));
  ASSERT_TRUE(t.bus.wait_kind("result"));
  stop_agent_session(t.host, key);
  ASSERT_TRUE(t.bus.wait_event("session-exit"));
  // The workspace holds "after" and the copy for step 1 holds "before", which is why the file is
  // later listed as "changed".
  const fs::path ws = test::fresh_dir("cut-step");
  test::write_file(ws / "a.txt", "after");
  test::write_file(checkpoint_files_dir(checkpoints_dir(), key, 1) / "a.txt", "before");
  // The mark alone tells the resume which step was running, under which label and in which
  // workspace; the index has no record of it yet.
  test::write_file(checkpoint_step_mark(checkpoints_dir(), key, 1),
                   Json{{"n", 1}, {"tool", "bash"}, {"label", "bash make"}, {"workspace", ws.string()}}.dump());

  ASSERT_TRUE(resume_agent_session(t.host, key));
  ASSERT_TRUE(t.bus.wait_kind("notice"));
  EXPECT_EQ(t.bus.kind("notice")[0]["raw"]["text"],
            "上次第 1 步（bash make）没做完就中断了，已按留下的备份记成检查点（1 个文件和备份不一样），需要时可以撤销。");
  const OrderedJson list = list_session_checkpoints(key);
  // The resumed session keeps its key, so the repaired step is found in the same checkpoint list.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["files"].dump(), R"([{"rel":"a.txt","state":"backed","after":"changed"}])");
  stop_agent_session(t.host, key);
  // Waits for a second exit, as the one from before the resume is still on the bus.
  ASSERT_TRUE(t.bus.wait_event("session-exit", 2));
}

TEST(CheckpointList, AnswersTheIndexAndNothingForABadKey) {
  const fs::path dir = checkpoints_dir() / "a42";
  fs::create_directories(dir);
  // The "\n" stands outside the raw string, where a backslash would be taken literally; it ends
  // the index line.
  test::write_file(dir / "index.jsonl",
                   R"({"n":1,"t_ms":5,"tool":"bash","label":"npm i","files":[],"kind":"wide","note":""})" "\n");
  const OrderedJson list = list_session_checkpoints("a42");
  ASSERT_EQ(list.size(), 1u);
  // Compared as text, so the keys must also keep the order they have in the index.
  EXPECT_EQ(list[0].dump(), R"({"n":1,"t_ms":5,"tool":"bash","label":"npm i","files":[],"kind":"wide","note":""})");
  EXPECT_EQ(list_session_checkpoints("a43"), OrderedJson::array());
  // A key with a path in it would lead back to the existing a42 index; it gets the same empty
  // array as a session without checkpoints.
  EXPECT_EQ(list_session_checkpoints("../a42"), OrderedJson::array());
}

}  // namespace
}  // namespace velmo
