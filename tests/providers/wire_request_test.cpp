// The body that goes on the wire, and the loopback endpoint that refuses what the real APIs refuse.
#include "providers/wire_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/model_endpoint.h"
#include "fakes/wire_schema.h"
#include "http/session_client.h"
#include "providers/openai_request.h"
#include "json_literal.h"

namespace velmo::providers {
namespace {

using fakes::ModelEndpoint;

// A conversation as the engine keeps it, with the engine's own marks and what gateways add to
// the blocks they stream.
Json kept_request() {
  // The answer to toolu_2 in the third message has no call before it, so this conversation suits
  // tests of key filtering and not of call pairing. The extra keys sit at different depths on
  // purpose: on the body, a tool, a message, a block, a picture's source, and a block inside a
  // tool result. A filter that works at one level alone therefore leaves some of them behind.
  return J(R"({
    "model":"m","max_tokens":64000,"stream":true,"system":"系统","session_key":"a1","turn":3,
    "tools":[{"name":"read","description":"读","input_schema":{"type":"object"},"level":"L0"}],
    "messages":[
      {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA=","file":"1-0.png"}},
                                {"type":"text","text":"看图","saved":true}],"seq":1},
      {"role":"assistant","content":[{"type":"thinking","thinking":"想","signature":"sig","index":0},
                                     {"type":"text","text":"好","citations":null},
                                     {"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a"},"partial_json":""},
                                     {"type":"redacted_thinking","data":"xyz","extra":1},
                                     {"type":"server_tool_use","id":"s1","name":"web","input":{}}],"usage":{"output_tokens":5}},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","is_error":false,"skipped":true,
                                 "content":[{"type":"text","text":"结果","x":1},
                                            {"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0"}}]},
                                {"type":"tool_result","tool_use_id":"toolu_2","is_error":true,"content":"拒绝"}]},
      {"role":"assistant","content":"纯文本"}]})");
}

// The expected body is written out in full, so the comparison fails both when an extra key
// survives and when a defined key is lost.
TEST(WireRequest, KeepsOnlyTheKeysTheMessagesApiDefines) {
  const Json source = kept_request();
  const Json before = source;
  // Values do not decide what is dropped: is_error stays although it is false and an empty input
  // object stays, while citations goes along with the other extra keys. Tool result content comes
  // in two shapes here. The array has its blocks filtered in turn, and the plain string passes as
  // it is, as does the string content of the last message.
  EXPECT_EQ(to_anthropic_request(source), J(R"({
    "model":"m","max_tokens":64000,"stream":true,"system":"系统",
    "tools":[{"name":"read","description":"读","input_schema":{"type":"object"}}],
    "messages":[
      {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA="}},
                                {"type":"text","text":"看图"}]},
      {"role":"assistant","content":[{"type":"thinking","thinking":"想","signature":"sig"},
                                     {"type":"text","text":"好"},
                                     {"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a"}},
                                     {"type":"redacted_thinking","data":"xyz"},
                                     {"type":"server_tool_use","id":"s1","name":"web","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","is_error":false,
                                 "content":[{"type":"text","text":"结果"},
                                            {"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0"}}]},
                                {"type":"tool_result","tool_use_id":"toolu_2","is_error":true,"content":"拒绝"}]},
      {"role":"assistant","content":"纯文本"}]})"));
  EXPECT_EQ(source, before);  // the kept conversation is not touched

  // Optional body keys the engine may set pass; values that are not objects pass unchanged.
  EXPECT_EQ(to_anthropic_request(J(R"({"temperature":0.2,"top_k":5,"stop_sequences":["x"],"thinking":{"type":"enabled","budget_tokens":1024},
                                       "system":[{"type":"text","text":"s","cache":1}],"messages":[7,{"role":"user","content":["x"]}]})")),
            J(R"({"temperature":0.2,"top_k":5,"stop_sequences":["x"],"thinking":{"type":"enabled","budget_tokens":1024},
                  "system":[{"type":"text","text":"s"}],"messages":[7,{"role":"user","content":["x"]}]})"));
  // A body that is not an object has no keys to filter, so the array comes back equal to what went
  // in.
  EXPECT_EQ(to_anthropic_request(J("[1]")), J("[1]"));

  // The chat-completions form is the conversion, which only ever writes documented keys.
  EXPECT_EQ(wire_request(source, true), to_openai_request(source));
  // Searching the dumped text covers all depths at once. The source has this key on its first tool
  // result, so finding it here would mean the conversion had copied a block without choosing its
  // keys.
  EXPECT_EQ(wire_request(source, true).dump().find("skipped"), std::string::npos);
  // The flag picks the form: true gives chat completions, false gives the Messages form. These
  // checks tie the dispatcher to the two converters, so the expectations above hold for bodies
  // built through it as well.
  EXPECT_EQ(wire_request(source, false), to_anthropic_request(source));
}

// What each endpoint form says about a body: the first offending key, by path.
TEST(StrictEndpoint, NamesTheFirstKeyTheApiRefuses) {
  // One body and the whole text expected for it. The label appears in failure output only, while
  // the message is compared in full, so a change of wording in the fake endpoint must be made here
  // too.
  struct Row {
    const char* what;
    const char* body;
    const char* message;  // empty: accepted
  };
  // Paths are dotted, and a block's type follows its index although the JSON has no such level. In
  // messages.0.content.1.tool_result.skipped, the 0 is the message, the 1 is the second block,
  // tool_result is that block's type and skipped is the key. A picture's source adds its own type
  // in the same way, giving source.base64.file. Some rows carry an empty messages list; the fault
  // expected there is still the key or the tool name that the row is about.
  const Row anthropic[] = {
      {"a plain text turn", R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"hi"}],"stream":true,"system":"s"})", ""},
      {"a tool round", R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"hi"},
         {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"r"}],"is_error":false}]}]})",
       ""},
      {"skipped on a result", R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":[{"type":"text","text":"x"},
         {"type":"tool_result","tool_use_id":"t1","content":"r","skipped":false}]}]})",
       "messages.0.content.1.tool_result.skipped: Extra inputs are not permitted"},
      {"an unknown body key", R"({"model":"m","max_tokens":10,"messages":[],"session":"a1"})",
       "session: Extra inputs are not permitted"},
      {"a key on a message", R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"x","seq":1}]})",
       "messages.0.seq: Extra inputs are not permitted"},
      {"a key in a result's picture", R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t",
         "content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"A","file":"x"}}]}]}]})",
       "messages.0.content.0.tool_result.content.0.image.source.base64.file: Extra inputs are not permitted"},
      {"no max_tokens", R"({"model":"m","messages":[]})", "max_tokens: Field required"},
      {"a number for text", R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":[{"type":"text","text":1}]}]})",
       "messages.0.content.0.text.text: Input should be a valid string"},
      {"an unknown block type", R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":[{"type":"note"}]}]})",
       "messages.0.content.0: Input tag 'note' found using 'type' does not match any of the expected tags: 'text', "
       "'image', 'tool_use', 'tool_result', 'thinking', 'redacted_thinking'"},
      {"a thinking block without signature", R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"x"},
         {"role":"assistant","content":[{"type":"thinking","thinking":"t"}]}]})",
       "messages.1.content.0.thinking.signature: Field required"},
      {"an unanswered tool call", R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"x"},
         {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{}}]},
         {"role":"user","content":"go on"}]})",
       "messages.2: `tool_use` ids were found without `tool_result` blocks immediately after: t1. Each `tool_use` "
       "block must have a corresponding `tool_result` block in the next message."},
      {"a result without its call", R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":[
         {"type":"tool_result","tool_use_id":"t9","content":"r"}]}]})",
       "messages.0: unexpected `tool_use_id` found in `tool_result` blocks: t9. Each `tool_result` block must have a "
       "corresponding `tool_use` block in the previous message."},
      {"an empty message", R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":[]}]})",
       "messages.0: all messages must have non-empty content except for the optional final assistant message"},
      {"a bad tool name", R"({"model":"m","max_tokens":10,"messages":[],"tools":[{"name":"a b","input_schema":{}}]})",
       "tools.0.name: String should match pattern '^[a-zA-Z0-9_-]{1,128}$'"},
      {"a call id twice", R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"x"},
         {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]},
         {"role":"assistant","content":[{"type":"text","text":"again"},{"type":"tool_use","id":"t1","name":"read","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]}]})",
       "messages.3.content.1: `tool_use` ids must be unique"},
  };
  for (const Row& row : anthropic) {
    // The result converts to false when the body is accepted and otherwise holds the fault. The
    // refusal branch replaces a missing fault with the word accepted, so a body let through by
    // mistake shows up as a readable mismatch instead of a read through an empty result.
    const auto fault = fakes::anthropic_request_fault(J(row.body));
    // GoogleTest evaluates the streamed part only when the expectation fails. The fault's message
    // is therefore read just when there is a fault, even though the line seems to read it on
    // success too.
    if (std::string(row.message).empty())
      EXPECT_FALSE(fault) << row.what << ": " << fault->message;
    else
      EXPECT_EQ(fault ? fault->message : "accepted", row.message) << row.what;
  }

  // This form reports the place apart from the text, so a row has one more column than the table
  // above. Indexes are in brackets here, as in messages.[2].skipped.
  struct OpenAiRow {
    const char* what;
    const char* body;
    const char* message;  // empty: accepted
    const char* param;
  };
  // A tool result is a message of its own in this form, with role tool, and call arguments travel
  // as a string holding JSON: "{}" is accepted while the object {} is refused. The two forms also
  // blame different places for an unanswered call. With the call in message 1 and no answer in
  // message 2, this one points at messages.[1], the call, while the Messages form above points at
  // messages.2, where the answer should have been.
  const OpenAiRow openai[] = {
      {"a tool round", R"({"model":"m","stream":true,"messages":[{"role":"system","content":"s"},{"role":"user","content":"hi"},
         {"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{}"}}]},
         {"role":"tool","tool_call_id":"c1","content":"r"},{"role":"user","content":"more"}]})",
       "", ""},
      {"skipped on a tool message", R"({"model":"m","messages":[{"role":"user","content":"x"},
         {"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"r","arguments":"{}"}}]},
         {"role":"tool","tool_call_id":"c1","content":"r","skipped":true}]})",
       "Additional properties are not allowed ('skipped' was unexpected)", "messages.[2].skipped"},
      {"a body key of the other form", R"({"model":"m","messages":[{"role":"user","content":"x"}],"system":"s"})",
       "Unrecognized request argument supplied: system", "system"},
      {"no tool_call_id", R"({"model":"m","messages":[{"role":"tool","content":"r"}]})",
       "Missing required parameter: 'messages.[0].tool_call_id'.", "messages.[0].tool_call_id"},
      {"an unanswered call", R"({"model":"m","messages":[{"role":"user","content":"x"},
         {"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"r","arguments":"{}"}}]},
         {"role":"user","content":"y"}]})",
       "An assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'. "
       "The following tool_call_ids did not have response messages: c1",
       "messages.[1]"},
      {"a tool message without a call", R"({"model":"m","messages":[{"role":"user","content":"x"},{"role":"tool","tool_call_id":"c9","content":"r"}]})",
       "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with 'tool_calls'.",
       "messages.[1].role"},
      {"arguments as an object", R"({"model":"m","messages":[{"role":"user","content":"x"},
         {"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"r","arguments":{}}}]},
         {"role":"tool","tool_call_id":"c1","content":"r"}]})",
       "Invalid type for 'messages.[1].tool_calls.[0].function.arguments': expected a string, but got an object instead.",
       "messages.[1].tool_calls.[0].function.arguments"},
  };
  for (const OpenAiRow& row : openai) {
    const auto fault = fakes::openai_request_fault(J(row.body));
    if (std::string(row.message).empty()) {
      // As in the first table, the message is read only when this expectation fails, which is when
      // a fault exists.
      EXPECT_FALSE(fault) << row.what << ": " << fault->message;
      continue;
    }
    // The next two lines read through the fault, so a body accepted by mistake has to stop here.
    // ASSERT leaves the whole test, which means the rows after the failing one are not run.
    ASSERT_TRUE(fault) << row.what;
    EXPECT_EQ(fault->message, row.message) << row.what;
    EXPECT_EQ(fault->param, row.param) << row.what;
  }
}

// A model that gives a call id again (in a later answer, or twice in one): the request sends each
// call under an id of its own, its answer with it, in both forms, and leaves the conversation as it is.
TEST(WireRequest, ACallIdThatComesAgainGoesOutUnderAnIdOfItsOwn) {
  // The numbers n and r1 to r4 tell apart calls and answers that share an id. In the last pair of
  // messages t1 is called twice and answered twice, so only the order of the answers says which
  // belongs to which call.
  const Json source = J(R"({"model":"m","max_tokens":10,"messages":[
    {"role":"user","content":"x"},
    {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{"n":1}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1"}]},
    {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{"n":2}},
                                   {"type":"tool_use","id":"t1_2","name":"read","input":{"n":3}},
                                   {"type":"tool_use","id":"t1","name":"read","input":{"n":4}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r2"},
                              {"type":"tool_result","tool_use_id":"t1_2","content":"r3"},
                              {"type":"tool_result","tool_use_id":"t1","content":"r4"}]}]})");
  const Json before = source;
  const Json wire = to_anthropic_request(source);
  // The endpoint's own check comes first: with the ids left as they were it would refuse this
  // body, since it wants tool_use ids to be unique. It also checks that calls and answers still
  // pair up after the renaming.
  EXPECT_FALSE(fakes::anthropic_request_fault(wire)) << wire.dump();
  std::vector<std::string> calls, answers;
  // The first message has a plain string as content and so no blocks; an empty array takes its
  // place to let one loop serve both shapes. The conditional yields a temporary, which the
  // range-for keeps alive until the loop ends.
  for (const Json& m : wire["messages"])
    for (const Json& b : m["content"].is_array() ? m["content"] : Json::array()) {
      if (b.value("type", "") == "tool_use") calls.push_back(b["id"]);
      if (b.value("type", "") == "tool_result") answers.push_back(b["tool_use_id"]);
    }
  // The first t1 keeps its id. The natural name for the second would be t1_2, but a real call in
  // the same message already has that id, so the second becomes t1_3 and the third t1_4. The real
  // t1_2 goes out unchanged even though it comes after the call that would have taken its name.
  // Ids already present anywhere in the conversation must therefore be known before a new one is
  // made up.
  EXPECT_EQ(calls, (std::vector<std::string>{"t1", "t1_3", "t1_2", "t1_4"}));
  // Each user message answers the calls in the order they were made, so the two lists must be
  // equal item by item. An answer left under its old id, or two answers swapped, would break this.
  EXPECT_EQ(answers, calls);
  EXPECT_EQ(source, before);

  const Json chat = to_openai_request(source);
  EXPECT_FALSE(fakes::openai_request_fault(chat)) << chat.dump();
  std::vector<std::string> chat_calls, chat_answers;
  for (const Json& m : chat["messages"]) {
    if (m.contains("tool_calls"))
      for (const Json& c : m["tool_calls"]) chat_calls.push_back(c["id"]);
    if (m["role"] == "tool") chat_answers.push_back(m["tool_call_id"]);
  }
  // Both forms must choose the same new ids, so the lists from the chat body are compared with
  // those collected from the Messages body.
  EXPECT_EQ(chat_calls, calls);
  EXPECT_EQ(chat_answers, calls);
  // The kept conversation makes its calls under toolu_1 and s1, once each. Its stray answer to
  // toolu_2 does not count as a repeat, so the result is empty.
  EXPECT_FALSE(unique_call_ids(kept_request()["messages"]));  // nothing repeats: nothing to change
}

// Over HTTP: 400 with the API's error body, and the scripted answer stays for the next request.
TEST(StrictEndpoint, AnswersARefusedRequestWithTheApisErrorBody) {
  ModelEndpoint ep;
  auto client = http::session_http_client();
  // Only one answer is scripted, and it is queued before the two refusals. If a refusal used it
  // up, the valid request further down would not get its 200.
  ep.enqueue(ModelEndpoint::error(200, "{}"));
  auto post = [&](const char* path, const char* body) {
    http::Request req = http::Request::post(ep.url(path));
    req.json_text(body);
    return client->send(req);
  };
  // This body has a second fault, since the result answers a call nobody made. The error expected
  // below names the extra key, so the check of keys has to win over the check of pairing.
  auto refused = post("/v1/messages", R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":[{"type":"text","text":"x"},
                       {"type":"tool_result","tool_use_id":"t","content":"r","skipped":true}]}]})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(Json::parse(refused->body),
            J(R"({"type":"error","error":{"type":"invalid_request_error",
                  "message":"messages.0.content.1.tool_result.skipped: Extra inputs are not permitted"}})"));
  // The key is refused for being present; its value of false makes no difference.
  auto openai = post("/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":"x","skipped":false}]})");
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->status, 400);
  // The raw string needs the delimiter j because the message contains a closing parenthesis
  // followed by a quote, which would end a plain raw string in the middle of the text.
  EXPECT_EQ(Json::parse(openai->body),
            J(R"j({"error":{"message":"Additional properties are not allowed ('skipped' was unexpected)",
                  "type":"invalid_request_error","param":"messages.[0].skipped","code":null}})j"));
  EXPECT_EQ(ep.refused_count(), 2u);

  auto accepted = post("/v1/messages", R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"x"}]})");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
  // Refused requests count as requests too: two refused and one accepted make three.
  EXPECT_EQ(ep.request_count(), 3u);

  // Off, it takes anything (a lenient gateway).
  ep.set_strict(false);
  auto lenient = post("/v1/messages", R"({"anything":1})");
  ASSERT_TRUE(lenient);
  // The one scripted answer was spent on the accepted request, so nothing is queued any more. The
  // 599 instead of a 400 shows that the body got past the checks.
  EXPECT_EQ(lenient->status, 599);
}

}  // namespace
}  // namespace velmo::providers
