/*
 * Checks in two stages how the bytes of a model stream become an answer. SseFramer cuts raw bytes
 * into data payloads and hands them to a callback; parse_anthropic_sse_event then applies one
 * decoded payload to a StreamAnswer and forwards text and thinking pieces to a sink. The parser
 * tests skip the framer and feed JSON events to a Parser, whose answer and sink carry state from
 * one event to the next, so the order of the events matters. The last test joins both stages and
 * compares a stream cut at different bytes with the uncut one.
 */
#include "providers/stream_parser.h"

#include <gtest/gtest.h>

#include "fakes/model_endpoint.h"
#include "fakes/recording_sink.h"
#include "providers/sse.h"

namespace velmo::providers {
namespace {

using fakes::RecordingSink;

// Feeds events one by one into the same answer and sink. The start time lies 5 ms in the past, so
// a recorded first token time is at least 5 and cannot be confused with the 0 that means no token
// yet.
struct Parser {
  StreamAnswer answer;
  RecordingSink sink;
  MonoInstant start = MonoClock::now() - std::chrono::milliseconds(5);
  void operator()(const Json& e) { parse_anthropic_sse_event(e, answer, start, sink); }
  void operator()(const char* text) { (*this)(Json::parse(text)); }
};

TEST(AnthropicStreamParser, UsageStopReasonAndIgnoredEvents) {
  Parser p;
  p(R"({"type":"message_start","message":{"usage":{"input_tokens":100,"cache_read_input_tokens":80}}})");
  p(R"({"type":"ping"})");
  // A later count of the input never replaces the one message_start gave.
  p(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":12,"input_tokens":5,"cache_read_input_tokens":3}})");
  // A null stop reason and a negative count are both ignored: "tool_use" and 12 from the event
  // before must survive.
  p(R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":-1}})");
  p(R"({"type":"unknown"})");
  // An object without a type, an array and a numeric type must pass through without throwing or
  // changing the answer.
  p(R"({"no":"type"})");
  p(R"([1,2])");
  p(R"({"type":7})");
  EXPECT_EQ(p.answer.input_tokens, 100u);
  EXPECT_EQ(p.answer.cache_read_input_tokens, 80u);
  EXPECT_EQ(p.answer.output_tokens, 12u);
  EXPECT_EQ(p.answer.stop_reason, "tool_use");
  EXPECT_FALSE(p.answer.finished);
  EXPECT_TRUE(p.answer.blocks.empty());

  Parser q;  // counts only from message_delta while the start had none
  q(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":3,"input_tokens":7,"cache_read_input_tokens":2}})");
  // The input count is already 7, so 9 does not replace it, and the fractional cache count leaves
  // the 2 in place.
  q(R"({"type":"message_delta","delta":{},"usage":{"input_tokens":9,"cache_read_input_tokens":1.5}})");
  EXPECT_EQ(q.answer.input_tokens, 7u);
  EXPECT_EQ(q.answer.cache_read_input_tokens, 2u);
  q(R"({"type":"message_stop"})");
  EXPECT_TRUE(q.answer.finished);
}

TEST(AnthropicStreamParser, TextThinkingAndFirstTokenTime) {
  Parser p;
  p(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})");
  p(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})");
  EXPECT_EQ(p.answer.first_token_ms, 0u) << "a signature is not a token";
  p(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"想"}})");
  // The first thinking piece sets the time. It is kept here to show further down that later text
  // pieces do not move it.
  const uint64_t first = p.answer.first_token_ms;
  EXPECT_GE(first, 5u);
  p(R"({"type":"content_block_stop","index":0})");
  p(R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})");
  p(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"你"}})");
  // A text delta without its text field adds nothing to the block, yet it reaches the sink as an
  // empty piece and counts as a delta.
  p(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta"}})");
  p(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"好"}})");
  p(R"({"type":"content_block_stop","index":1})");
  // Block 5 never had a start event. The delta itself creates the block with type text, and it
  // stays unstopped because no stop event follows.
  p(R"({"type":"content_block_delta","index":5,"delta":{"type":"text_delta","text":"orphan"}})");
  EXPECT_EQ(p.answer.first_token_ms, first);
  EXPECT_EQ(p.answer.blocks.at(0).content, Json::parse(R"({"type":"thinking","thinking":"想","signature":"sig"})"));
  EXPECT_EQ(p.answer.blocks.at(1).content, Json::parse(R"({"type":"text","text":"你好"})"));
  EXPECT_TRUE(p.answer.blocks.at(1).stopped);
  EXPECT_EQ(p.answer.blocks.at(5).content, Json::parse(R"({"type":"text","text":"orphan"})"));
  EXPECT_FALSE(p.answer.blocks.at(5).stopped);
  EXPECT_EQ(p.sink.streamed_text(), "你好orphan");
  EXPECT_EQ(p.sink.streamed_thinking(), "想");
  // The five are 想, 你, the empty piece, 好 and orphan; the signature is not forwarded.
  EXPECT_EQ(p.sink.delta_count(), 5u) << "an empty piece is still forwarded";
}

TEST(AnthropicStreamParser, ToolArguments) {
  Parser p;
  // Arguments in two pieces replace the empty start input.
  p(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"read","input":{}}})");
  // The first piece decodes to {"path":"a, which is not valid JSON alone. The pieces have to be
  // joined and parsed only when the block stops.
  p(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"path\":\"a"}})");
  p(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":".txt\"}"}})");
  p(R"({"type":"content_block_stop","index":0})");
  EXPECT_EQ(p.answer.blocks.at(0).content["input"], Json::parse(R"({"path":"a.txt"})"));
  EXPECT_TRUE(p.sink.stderr_lines().empty());

  // Bad JSON: the input from the start stays, one warning quotes the text.
  p(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t2","name":"w","input":{}}})");
  // The decoded fragment ends in a line feed. The warning shows it as a space, which keeps the
  // quoted text on one line.
  p(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":\n"}})");
  p(R"({"type":"content_block_stop","index":1})");
  EXPECT_EQ(p.answer.blocks.at(1).content["input"], Json::object());
  ASSERT_EQ(p.sink.stderr_lines().size(), 1u);
  EXPECT_TRUE(p.sink.stderr_lines()[0].starts_with("[流] 工具参数不是合法 JSON（")) << p.sink.stderr_lines()[0];
  EXPECT_TRUE(p.sink.stderr_lines()[0].ends_with("）：{\"a\": ")) << p.sink.stderr_lines()[0];

  // No arguments at all: a warning naming the tool; an input given at start needs none.
  p(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t3","name":"ls","input":{}}})");
  p(R"({"type":"content_block_stop","index":2})");
  // The start carries no name, so the warning uses the placeholder （没有名字） instead.
  p(R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t4","input":{}}})");
  p(R"({"type":"content_block_stop","index":3})");
  p(R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","id":"t5","name":"x","input":{"k":1}}})");
  p(R"({"type":"content_block_stop","index":4})");
  // A stop for an index that was never started must neither warn nor create a block.
  p(R"({"type":"content_block_stop","index":9})");
  const auto lines = p.sink.stderr_lines();
  // One line comes from the bad JSON of block 1 and two from the blocks 2 and 3 without arguments;
  // block 4 got {"k":1} at its start and adds none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[流] 工具 `ls` 这一轮**一个参数都没到**（start 里没有 input、也没有 input_json_delta）");
  EXPECT_EQ(lines[2], "[流] 工具 `（没有名字）` 这一轮**一个参数都没到**（start 里没有 input、也没有 input_json_delta）");
  EXPECT_EQ(p.answer.blocks.count(9), 0u);
}

TEST(AnthropicStreamParser, ArgumentsNestedTooDeepAreNotParsed) {
  Parser p;
  // The brackets balance, so the text is well-formed and only its depth, 200,000 against the 512
  // levels named in the warning, gets it refused.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  p(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"read","input":{}}})");
  // The event itself is shallow, since the deep text is just a string inside it. Nesting matters
  // only when the block stops and the joined arguments are parsed.
  p(Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", deep}}}});
  p(R"({"type":"content_block_stop","index":0})");
  EXPECT_EQ(p.answer.blocks.at(0).content["input"], Json::object());
  ASSERT_EQ(p.sink.stderr_lines().size(), 1u);
  // The failure message is cut to 200 bytes because the warning may quote a long run of brackets.
  EXPECT_TRUE(p.sink.stderr_lines()[0].starts_with("[流] 工具参数不是合法 JSON（nesting deeper than 512 levels）："))
      << p.sink.stderr_lines()[0].substr(0, 200);
}

TEST(AnthropicStreamParser, SecondStartFillsOnlyEmptyFields) {
  Parser p;
  p(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"","name":"n","input":{}}})");
  // The empty id takes "late", the name "n" is already set and stays, and the unknown field
  // "extra" is added.
  p(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"late","name":"other","input":{},"extra":1}})");
  EXPECT_EQ(p.answer.blocks.at(0).content,
            Json::parse(R"({"type":"tool_use","id":"late","name":"n","input":{},"extra":1})"));
  // The id is no longer empty, so a third start cannot change it.
  p(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"again"}})");
  EXPECT_EQ(p.answer.blocks.at(0).content["id"], "late");
  // A start event without a block object stores an empty object.
  p(R"({"type":"content_block_start","index":1})");
  EXPECT_EQ(p.answer.blocks.at(1).content, Json::object());
}

TEST(AnthropicStreamParser, ErrorEventEndsTheAnswer) {
  Parser p;
  // An error sets finished as well as the error text, so a caller has to look at error before it
  // takes a finished answer as complete.
  p(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  EXPECT_EQ(p.answer.error, "模型接口在流中报错：Overloaded");
  EXPECT_TRUE(p.answer.finished);
  Parser q;
  // A message that is not a string is replaced by the generic 未知错误.
  q(R"({"type":"error","error":{"message":42}})");
  EXPECT_EQ(q.answer.error, "模型接口在流中报错：未知错误");
}

// Collects the data payloads the framer dispatches.
std::vector<std::string> frame(const std::vector<std::string_view>& pieces) {
  SseFramer f;
  std::vector<std::string> out;
  // The payload arrives as a view, so it is copied into a string that outlives the callback.
  auto on = [&](std::string_view d) { out.emplace_back(d); };
  for (auto p : pieces) f.feed(p, on);
  // Without finish, an event whose closing blank line never came would be lost.
  f.finish(on);
  return out;
}

TEST(SseFraming, LinesFieldsAndEnds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(frame({"event: a\ndata: {\"x\":1}\n\n"}), V{"{\"x\":1}"});
  EXPECT_EQ(frame({"event: a\r\ndata: 1\r\n\r\n"}), V{"1"});
  EXPECT_EQ(frame({"data: {\"a\":\ndata:  1}\n\n"}), V{"{\"a\":\n 1}"}) << "one space dropped, the second kept";
  // Comment, id and retry lines add nothing to the data, and the doubled carriage return leaves no
  // trace in it.
  EXPECT_EQ(frame({": comment\nid: 3\nretry: 10\ndata:x\r\r\n\n"}), V{"x"});
  EXPECT_EQ(frame({"data:\ndata: y\n\n"}), V{"y"}) << "an empty first data line adds no line feed";
  // Field names are case-sensitive, so "Data" is an unknown field and nothing is dispatched.
  EXPECT_EQ(frame({"Data: no\n\n"}), V{});
  // The data line is complete and only the blank line is missing, so finish dispatches it. In the
  // next case the line itself is unfinished and is dropped.
  EXPECT_EQ(frame({"data: tail-without-blank\n"}), V{"tail-without-blank"});
  EXPECT_EQ(frame({"data: a\n\ndata: cut-off"}), V{"a"}) << "bytes after the last line feed are dropped";
  // The two bytes begin a three-byte character. Both together become a single U+FFFD, so the
  // payload stays valid UTF-8.
  EXPECT_EQ(frame({"data: \xE4\xBD\n\n"}), V{"\xEF\xBF\xBD"});
  EXPECT_EQ(frame({"data: [DONE]\n\n"}), V{"[DONE]"});
}

// An event may hold at most the limit, counted over its unfinished line and the data collected so
// far; past it the framer drops what it held and ignores the rest of the stream.
TEST(SseFraming, AnEventPastTheLimitEndsTheStream) {
  constexpr size_t kLimit = 64;
  const std::string fits(kLimit - 1, 'a');  // with the line feed and one more byte, past the limit
  struct Row {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> events;
    bool overflowed;
  };
  // With a limit of 64, an unfinished line counts with its field name: "data:" and 59 letters make
  // exactly 64 and pass. For finished lines the joined data counts: 62 letters, a line feed and
  // "b" make 64 and pass, while 63 letters make 65 and overflow. Events dispatched before the
  // overflow, such as "x", remain delivered.
  const Row rows[] = {
      {"an unfinished line at the limit", {"data:" + std::string(kLimit - 5, 'a'), "\n\ndata: b\n\n"},
       {std::string(kLimit - 5, 'a'), "b"}, false},
      {"one line past it, unfinished", {"data:" + std::string(kLimit + 1, 'a')}, {}, true},
      {"past it across pieces", {"data: x\n\ndata:", std::string(kLimit, 'a'), "a\n\ndata: later\n\n"}, {"x"}, true},
      {"two data lines together past it", {"data:" + fits + "\ndata: b\n\ndata: later\n\n"}, {}, true},
      {"two data lines together at it", {"data:" + std::string(kLimit - 2, 'a') + "\ndata:b\n\n"}, {std::string(kLimit - 2, 'a') + "\nb"}, false},
      {"a comment line is bounded too", {": " + std::string(kLimit * 4, 'c'), "\ndata: later\n\n"}, {}, true},
  };
  for (const Row& row : rows) {
    SseFramer f(kLimit);
    std::vector<std::string> out;
    auto on = [&](std::string_view d) { out.emplace_back(d); };
    for (const auto& p : row.pieces) f.feed(p, on);
    f.finish(on);
    EXPECT_EQ(out, row.events) << row.what;
    EXPECT_EQ(f.overflowed(), row.overflowed) << row.what;
  }

  // A stream of one endless line never holds much more than the limit, and nothing once it is over.
  SseFramer f(4096);
  // No line feed, so repeated feeds extend a single line by 1005 bytes each. Four pieces hold 4020
  // bytes; the fifth goes past 4096.
  const std::string piece = "data:" + std::string(1000, 'z');
  size_t most = 0;
  for (int i = 0; i < 1000; ++i) {
    f.feed(piece, [](std::string_view) {});
    most = std::max(most, f.held_bytes());
  }
  EXPECT_TRUE(f.overflowed());
  // Twice the limit leaves room for a piece that is buffered before the check.
  EXPECT_LE(most, 2u * 4096);
  EXPECT_LT(f.held_bytes(), 100u);
}

TEST(SseFraming, ChineseStreamSplitAtEveryByteGivesTheSameAnswer) {
  const std::string body = fakes::AnthropicStream()
                               .style({.line_end = fakes::LineEnd::crlf})
                               .message_start(11, 3)
                               .thinking_block(0, {"先想一想。"}, "sig")
                               .text_block(1, {"你好，", "世界！😀"})
                               .tool_use_block(2, "toolu_1", "写文件", {"{\"path\":\"笔记.md\",", "\"text\":\"中文\"}"})
                               .message_delta("tool_use", 42)
                               .message_stop()
                               .body();
  auto run = [&](size_t split) {
    Parser p;
    SseFramer f;
    auto on = [&](std::string_view d) {
      // Parsing without exceptions turns a damaged payload into a discarded value. It is skipped,
      // and the missing event then shows up as a difference from the whole run.
      Json e = Json::parse(d, nullptr, false);
      if (!e.is_discarded()) p(e);
    };
    f.feed(std::string_view(body).substr(0, split), on);
    f.feed(std::string_view(body).substr(split), on);
    f.finish(on);
    Json blocks = Json::array();
    for (auto& [i, b] : p.answer.blocks) blocks.push_back({i, b.content, b.stopped});
    // Indexes used below: 0 holds the blocks, each as index, content and stopped flag, 1 the stop
    // reason and 5 the streamed text. The first token time is left out because it depends on the
    // clock.
    return Json{blocks, p.answer.stop_reason, p.answer.input_tokens, p.answer.output_tokens, p.answer.finished,
                p.sink.streamed_text()};
  };
  const Json whole = run(body.size());
  EXPECT_EQ(whole[1], "tool_use");
  EXPECT_EQ(whole[5], "你好，世界！😀");
  EXPECT_EQ(whole[0][2][1]["input"], Json::parse(R"({"path":"笔记.md","text":"中文"})"));
  // Both ends are included, where one of the two pieces is empty. The cuts between also fall
  // between carriage return and line feed and inside multi-byte characters.
  for (size_t i = 0; i <= body.size(); ++i) ASSERT_EQ(run(i), whole) << "split at byte " << i;

  // One byte at a time gives the same events as the whole body.
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < body.size(); ++i) bytes.push_back(std::string_view(body).substr(i, 1));
  EXPECT_EQ(frame(bytes), frame({body}));
  // One message_start, four events for each of the three blocks, one message_delta and one
  // message_stop make 15.
  EXPECT_EQ(frame({body}).size(), 15u);
}

}  // namespace
}  // namespace velmo::providers
