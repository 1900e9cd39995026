/*
 * Follows a conversation through the OpenAI form and back. to_openai_request rewrites an
 * Anthropic-style request body, and openai_chunk_to_events turns streamed chunks into
 * Anthropic-style events, with an OpenAiStreamState carrying what one chunk leaves for the next.
 * finish_openai_stream must be called after the last chunk, because it closes the open blocks and
 * gives the stop reason and usage. Two tests pass the events on to the parser, to show that the
 * converted stream yields a complete StreamAnswer.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fakes/recording_sink.h"
#include "providers/openai_request.h"
#include "providers/openai_stream.h"
#include "json_literal.h"

namespace velmo::providers {
namespace {

TEST(OpenAiRequest, TopLevelKeys) {
  EXPECT_EQ(to_openai_request(J("{}")), J(R"({"model":"","messages":[],"stream":false})"));
  // Input that is not an object is treated like an empty one, so a body with the basic keys comes
  // out either way.
  EXPECT_EQ(to_openai_request(J("[1]")), J(R"({"model":"","messages":[],"stream":false})"));
  // Each odd value has its counterpart in the expected body below. max_tokens, thinking and
  // metadata are dropped, and the image block in system is skipped while its texts join with a
  // line break. The null temperature is passed on as null. The nameless tool disappears; tool u
  // keeps its place, with an empty description instead of 7 and an empty object schema for the
  // missing one.
  const Json out = to_openai_request(J(R"({
    "model":"m","max_tokens":100,"thinking":{"type":"enabled"},"metadata":{},
    "system":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}],
    "temperature":null,"top_p":0.5,"stop_sequences":["X"],"stream":true,
    "tools":[{"name":"t","input_schema":{"type":"object","properties":{"p":{"type":"string"}}}},
             {"description":"no name"},{"name":"u","description":7}],
    "tool_choice":{"type":"any"}})"));
  EXPECT_EQ(out, J(R"({
    "model":"m","messages":[{"role":"system","content":"a\nb"}],
    "temperature":null,"top_p":0.5,"stop":["X"],"stream":true,
    "tools":[{"type":"function","function":{"name":"t","description":"","parameters":{"type":"object","properties":{"p":{"type":"string"}}}}},
             {"type":"function","function":{"name":"u","description":"","parameters":{"type":"object","properties":{}}}}],
    "tool_choice":"required"})"));
  // Compact, keys in ascending byte order.
  EXPECT_EQ(to_openai_request(J(R"({"stream":true,"model":"m","stop_sequences":[]})")).dump(),
            R"({"messages":[],"model":"m","stream":true})");
  // A system text of whitespace only, ideographic space included, adds no system message.
  EXPECT_FALSE(to_openai_request(J(R"({"system":" \n\u3000 "})")).at("messages").size());
  // Only a real boolean counts; the string "yes" is read as false.
  EXPECT_EQ(to_openai_request(J(R"({"stream":"yes"})"))["stream"], false);
}

TEST(OpenAiRequest, ToolChoiceTable) {
  // A null on the right means the output must have no tool_choice key, which differs from a key
  // holding null. An object without a usable type or name, or a bare string, is dropped this way.
  const std::pair<const char*, Json> rows[] = {
      {R"({"type":"auto"})", "auto"},
      {R"({"type":"none"})", "none"},
      {R"({"type":"any"})", "required"},
      {R"({"type":"tool","name":"t"})", J(R"({"type":"function","function":{"name":"t"}})")},
      {R"({"type":"tool"})", nullptr},
      {R"({"type":"other"})", nullptr},
      {R"("auto")", nullptr},
  };
  for (const auto& [choice, want] : rows) {
    // The named tool has to be there: a choice is dropped when no tool is left, and then the rows
    // would prove nothing.
    Json src = J(R"({"tools":[{"name":"t"}]})");
    src["tool_choice"] = J(choice);
    const Json out = to_openai_request(src);
    if (want.is_null()) EXPECT_FALSE(out.contains("tool_choice")) << choice;
    else EXPECT_EQ(out["tool_choice"], want) << choice;
  }
  // No tool left: no choice either.
  EXPECT_FALSE(to_openai_request(J(R"({"tools":[{"x":1}],"tool_choice":{"type":"auto"}})")).contains("tool_choice"));
  // Filtering emptied the list, so the key is left out rather than sent as an empty array.
  EXPECT_FALSE(to_openai_request(J(R"({"tools":[{"x":1}]})")).contains("tools"));
}

TEST(OpenAiRequest, Messages) {
  // One user message can become several. Its tool results come first, each as a message with role
  // tool, and its texts follow as one user message: A, X, B, Y turns into A, B, "XY". Texts of a
  // message join with nothing between them, while the texts inside one tool result join with a
  // line break.
  const Json out = to_openai_request(J(R"({"messages":[
    {"role":"user","content":"hi"},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"A","content":"ra"},{"type":"text","text":"X"},
                              {"type":"tool_result","tool_use_id":"B","content":[{"type":"text","text":"r1"},{"type":"text","text":"r2"}]},
                              {"type":"text","text":"Y"}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"C","content":"","is_error":true},
                              {"type":"tool_result","tool_use_id":"D"},
                              {"type":"tool_result","content":[{"type":"image"}],"is_error":false},
                              {"type":"tool_result","tool_use_id":"E","content":"bad","is_error":true}]},
    {"role":"user","content":[{"type":"image"}]},
    {"role":"user","content":[{"type":"text","text":"看"},{"type":"image"},{"type":"image"}]},
    {"role":"assistant","content":[{"type":"thinking","thinking":"..."}]},
    {"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t1","name":"n","input":{"b":1,"a":[1,2]}},
                                   {"type":"text","text":"b"},{"type":"tool_use","id":"t2","name":"m"}]},
    {"role":"assistant","content":"plain words"},
    {"role":"assistant","content":{"type":"tool_use","id":"t3","name":"s","input":"text input"}},
    "not an object", 5,
    {"role":"system","content":"sys as user"},
    {"content":[{"type":"text","text":"no role"}]},
    {"role":"user","content":[]}
  ]})"));
  // The x in the delimiter is needed, since the text contains )" and a plain raw string would end
  // there. An empty result reads as failed for C with is_error and as empty for D; an image-only
  // result counts as empty too, and E keeps its own error text. Two pictures give one note. An
  // assistant message with only thinking stays with empty content, but a user message with an
  // empty array disappears. Tool input becomes JSON text with sorted keys, "{}" when missing, and
  // a string input keeps its quotes.
  const Json want = J(R"x([
    {"role":"user","content":"hi"},
    {"role":"tool","tool_call_id":"A","content":"ra"},
    {"role":"tool","tool_call_id":"B","content":"r1\nr2"},
    {"role":"user","content":"XY"},
    {"role":"tool","tool_call_id":"C","content":"工具执行失败"},
    {"role":"tool","tool_call_id":"D","content":"(空结果)"},
    {"role":"tool","tool_call_id":"","content":"(空结果)"},
    {"role":"tool","tool_call_id":"E","content":"bad"},
    {"role":"user","content":"[用户贴了一张图片，当前通道不支持图片输入]"},
    {"role":"user","content":"看\n[用户贴了一张图片，当前通道不支持图片输入]"},
    {"role":"assistant","content":""},
    {"role":"assistant","content":"ab","tool_calls":[
       {"id":"t1","type":"function","function":{"name":"n","arguments":"{\"a\":[1,2],\"b\":1}"}},
       {"id":"t2","type":"function","function":{"name":"m","arguments":"{}"}}]},
    {"role":"assistant","content":"plain words"},
    {"role":"assistant","content":"","tool_calls":[{"id":"t3","type":"function","function":{"name":"s","arguments":"\"text input\""}}]},
    {"role":"user","content":"sys as user"},
    {"role":"user","content":"no role"}
  ])x");
  // Stops the test on a wrong count, so the loop below can index both arrays, and prints the whole
  // output to find the extra or lost message.
  ASSERT_EQ(out["messages"].size(), want.size()) << out["messages"].dump(1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out["messages"][i], want[i]) << i;
  // Twenty characters of three bytes each plus the two brackets.
  EXPECT_EQ(std::string(kPictureNote).size(), 62u);
}

// Runs chunks through the converter and returns the events, compacted for comparison.
struct Conv {
  // One Conv stands for one answer: open blocks, ids and usage live here between chunks, so a
  // second answer needs a new Conv.
  OpenAiStreamState st;
  // Keeps the events of the whole answer in order, while feed and finish return just those of the
  // current call.
  std::vector<Json> all;
  std::vector<Json> feed(const char* chunk) {
    auto ev = openai_chunk_to_events(st, J(chunk));
    all.insert(all.end(), ev.begin(), ev.end());
    return ev;
  }
  std::vector<Json> finish() {
    auto ev = finish_openai_stream(st);
    all.insert(all.end(), ev.begin(), ev.end());
    return ev;
  }
  // "start:text:0", "delta:0:hi", "stop:0", "start:tool_use:1:id:name", "args:1:...", "mdelta:..", "mstop"
  std::vector<std::string> brief() const {
    // An event of a type not listed here leaves no entry, and message_start is shortened to a bare
    // word. Tests that care about its content read the returned events or the full list instead.
    std::vector<std::string> out;
    for (const auto& e : all) {
      const std::string t = e["type"];
      if (t == "message_start") out.push_back("mstart");
      else if (t == "content_block_start" && e["content_block"]["type"] == "text") out.push_back("start:text:" + e["index"].dump());
      else if (t == "content_block_start")
        out.push_back("start:tool:" + e["index"].dump() + ":" + e["content_block"]["id"].get<std::string>() + ":" +
                      e["content_block"]["name"].get<std::string>());
      else if (t == "content_block_delta" && e["delta"]["type"] == "text_delta")
        out.push_back("text:" + e["index"].dump() + ":" + e["delta"]["text"].get<std::string>());
      else if (t == "content_block_delta")
        out.push_back("args:" + e["index"].dump() + ":" + e["delta"]["partial_json"].get<std::string>());
      else if (t == "content_block_stop") out.push_back("stop:" + e["index"].dump());
      else if (t == "message_delta")
        out.push_back("mdelta:" + e["delta"]["stop_reason"].get<std::string>() + ":" + e["usage"]["input_tokens"].dump() +
                      ":" + e["usage"]["output_tokens"].dump());
      else if (t == "message_stop") out.push_back("mstop");
      else if (t == "error") out.push_back("error:" + e["error"]["message"].get<std::string>());
    }
    return out;
  }
};

using V = std::vector<std::string>;

TEST(OpenAiStreamConversion, StartTextAndFinish) {
  Conv c;
  // The first chunk opens the message even though it has no choices. Neither "gpt" nor the id "x"
  // is taken over: the model stays empty and the id is a new one with its own prefix.
  const auto first = c.feed(R"({"id":"x","model":"gpt","choices":[]})");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["message"]["model"], "");
  EXPECT_TRUE(first[0]["message"]["id"].get<std::string>().starts_with("msg_"));
  EXPECT_EQ(first[0]["message"]["usage"], J(R"({"input_tokens":0,"output_tokens":0})"));
  // Empty content opens no block. The text block starts with the next chunk, so the expected list
  // has a single start and no empty delta.
  c.feed(R"({"choices":[{"delta":{"content":""}}]})");
  c.feed(R"({"choices":[{"delta":{"content":"你"}}]})");
  // The reason may come together with the last text. It is kept rather than sent at once, because
  // usage can still follow; "length" ends up as max_tokens in the closing event.
  c.feed(R"({"choices":[{"delta":{"content":"好"},"finish_reason":"length"}]})");
  // Later finish chunks with nothing in them keep the reason.
  c.feed(R"({"choices":[{"delta":{},"finish_reason":""}]})");
  c.feed(R"({"choices":[{"delta":{},"finish_reason":null}]})");
  // Usage often has a chunk of its own after the reason, and it still reaches the closing event as
  // 9 and 4.
  c.feed(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4}})");
  // A negative number and a string are not counts, so the 9 and 4 from before stay.
  c.feed(R"({"usage":{"prompt_tokens":-1,"completion_tokens":"5"}})");
  c.feed(R"("not an object")");
  c.finish();
  EXPECT_EQ(c.brief(), (V{"mstart", "start:text:0", "text:0:你", "text:0:好", "stop:0", "mdelta:max_tokens:9:4", "mstop"}));
  // After the finish the state is closed: late chunks and a second finish give nothing, so the
  // message cannot end twice.
  EXPECT_TRUE(c.feed(R"({"choices":[{"delta":{"content":"late"}}]})").empty());
  EXPECT_TRUE(c.finish().empty());

  Conv none;
  EXPECT_TRUE(none.finish().empty()) << "a body without chunks gives no events";
  Conv plain;
  plain.feed(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})");
  plain.finish();
  // Entry 4 follows the message start and the start, text and stop of the block. "stop" becomes
  // end_turn, and usage that was never reported counts as zero.
  EXPECT_EQ(plain.brief().at(4), "mdelta:end_turn:0:0");
}

TEST(OpenAiStreamConversion, ErrorChunks) {
  // The text comes from message first, then from a code that is a string, then from error itself
  // if it is a string. A numeric code or a null error gives the fixed sentence. In the first row
  // both are present and message wins.
  const std::pair<const char*, std::string> rows[] = {
      {R"({"error":{"message":"bad key","code":"401"}})", "bad key"},
      {R"({"error":{"code":"rate_limit"}})", "rate_limit"},
      {R"({"error":"plain"})", "plain"},
      {R"({"error":{"code":500}})", "上游返回了错误"},
      {R"({"error":null})", "上游返回了错误"},
  };
  for (const auto& [chunk, text] : rows) {
    Conv c;
    // The error ends the answer. The content and the finish after it add nothing, so there is no
    // message_stop that could make the answer look complete.
    c.feed(chunk);
    c.feed(R"({"choices":[{"delta":{"content":"x"}}]})");
    c.finish();
    EXPECT_EQ(c.brief(), (V{"mstart", "error:" + text})) << chunk;
    EXPECT_EQ(c.all[1]["error"]["type"], "api_error");
  }
}

TEST(OpenAiStreamConversion, ToolCalls) {
  Conv c;
  c.feed(R"({"choices":[{"delta":{"content":"先看看"}}]})");
  // Fragments before the name wait for it; the id may change until the block opens.
  c.feed(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"old","function":{"arguments":"{\"p\":"}}]}}]})");
  // The name arrives, so the block opens with the id known at this moment, call_1. The fragment
  // held back joins the new one, and {"p": and "a go out as a single args event. Opening the block
  // also closes text block 0.
  c.feed(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"read","arguments":"\"a"}}]}}]})");
  // Once the block is open its id and name are fixed; only the arguments of this chunk are used.
  c.feed(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"ignored","function":{"name":"renamed","arguments":"\"}"}}]}}]})");
  // Text after a call gets a new block, number 2, while tool block 1 stays open until the finish.
  // Block numbers follow the order of opening and not the index in the chunk: the call with index
  // 0 became block 1.
  c.feed(R"({"choices":[{"delta":{"content":"然后"}}]})");
  // No id: the block gets a fresh one of its own.
  c.feed(R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"name":"ls","arguments":"{}"}}]}}],"finish_reason":"stop"})");
  c.finish();
  V brief = c.brief();
  // Guards the access to entry 10 below.
  ASSERT_EQ(brief.size(), 16u);
  EXPECT_TRUE(std::regex_match(brief[10], std::regex("start:tool:3:toolu_[0-9a-f]{24}:ls"))) << brief[10];
  // The random part has been checked against its pattern; a fixed word in its place lets the rest
  // be compared exactly. The closing reason is tool_use although the chunk said "stop", since the
  // answer holds tool calls.
  brief[10] = "start:tool:3:(fresh):ls";
  EXPECT_EQ(brief, (V{"mstart", "start:text:0", "text:0:先看看", "stop:0", "start:tool:1:call_1:read", "args:1:{\"p\":\"a",
                      "args:1:\"}", "start:text:2", "text:2:然后", "stop:2", "start:tool:3:(fresh):ls", "args:3:{}",
                      "stop:1", "stop:3", "mdelta:tool_use:0:0", "mstop"}));
}

TEST(OpenAiStreamConversion, CallsWithoutIdsNeverShareOne) {
  // The first call of every answer, and every call of one answer, gets an id no other call has.
  std::set<std::string> ids;
  // Every round starts from a new state, so a counter kept in the state would begin again and
  // repeat its ids.
  for (int answer = 0; answer < 3; ++answer) {
    Conv c;
    c.feed(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"write","arguments":"{}"}},
                                                    {"index":1,"function":{"name":"write","arguments":"{}"}}]}}]})");
    c.finish();
    for (const std::string& e : c.brief())
      if (e.starts_with("start:tool:")) ids.insert(e);
  }
  // Three answers with two calls each. An id repeated at the same position of another answer would
  // make the set smaller.
  EXPECT_EQ(ids.size(), 6u);
}

TEST(OpenAiStreamConversion, InterleavedToolCallsKeepTheirArgumentsWhole) {
  Conv c;
  // Both calls open in the same chunk, and opening block 1 does not close block 0. If it did, the
  // arguments that follow for call 0 would have no open block.
  c.feed(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"read","arguments":"{\"path\":"}},
                                                  {"index":1,"id":"b","function":{"name":"grep","arguments":"{\"q\":"}}]}}]})");
  // From here a fragment names its call by index alone, and the state finds the block that belongs
  // to it.
  c.feed(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"x.md\"}"}}]}}]})");
  c.feed(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\"中文\"}"}}]}}]})");
  // A fragment without an index, id or arguments adds no event here; the chunk still delivers the
  // finish reason.
  c.feed(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"x"}}]}}],"finish_reason":"tool_calls"})");
  c.finish();
  EXPECT_EQ(c.brief(), (V{"mstart", "start:tool:0:a:read", "args:0:{\"path\":", "start:tool:1:b:grep", "args:1:{\"q\":",
                          "args:0:\"x.md\"}", "args:1:\"中文\"}", "stop:0", "stop:1", "mdelta:tool_use:0:0", "mstop"}));

  // Through the parser, both calls come out whole.
  StreamAnswer answer;
  fakes::RecordingSink sink;
  // All events go into one answer, in the order they were produced; the parser collects the
  // argument fragments for each block.
  for (const auto& e : c.all) parse_anthropic_sse_event(e, answer, MonoClock::now(), sink);
  EXPECT_TRUE(answer.finished);
  EXPECT_EQ(answer.stop_reason, "tool_use");
  // Equal only if the two fragments were joined in the right block: {"path": and "x.md"} are not
  // valid JSON on their own.
  EXPECT_EQ(answer.blocks.at(0).content["input"], J(R"({"path":"x.md"})"));
  EXPECT_EQ(answer.blocks.at(1).content["input"], J(R"({"q":"中文"})"));
  EXPECT_TRUE(sink.stderr_lines().empty());
}

TEST(OpenAiStreamConversion, DriveWithoutConverterPassesEventsThrough) {
  StreamAnswer answer;
  fakes::RecordingSink sink;
  // A null state means the events already have the Anthropic form and go to the parser as they
  // are.
  drive_openai_stream(nullptr, J(R"({"type":"message_stop"})"), answer, MonoClock::now(), sink);
  EXPECT_TRUE(answer.finished);
  OpenAiStreamState st;
  StreamAnswer b;
  // With a state the chunk is converted first, and its text reaches both the answer and the sink.
  drive_openai_stream(&st, J(R"({"choices":[{"delta":{"content":"hi"}}]})"), b, MonoClock::now(), sink);
  EXPECT_EQ(b.blocks.at(0).content["text"], "hi");
  // The sink is shared with the first call, which streamed no text, so "hi" is all it holds.
  EXPECT_EQ(sink.streamed_text(), "hi");
}

}  // namespace
}  // namespace velmo::providers
