/*
 * Runs stream_model_request against a scripted HTTP endpoint and checks the returned answer, the
 * requests that arrived and the calls the sink received. A Call holds the endpoint, client, sink
 * and stop flag of a test; responses are scripted before run, with queued ones served first and
 * the fallback after them. The tests settle which failures are sent again, up to four times, which
 * end the call at once, and what partial content survives in either case. Where a stop is tested,
 * a second thread sets the flag while run blocks the first.
 */
#include "providers/stream_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/model_endpoint.h"
#include "fakes/recording_sink.h"
#include "http/session_client.h"
#include "core/text.h"
#include "providers/error_text.h"
#include "providers/openai_request.h"
#include "json_literal.h"

namespace velmo::providers {
namespace {

using fakes::AnthropicStream;
using fakes::ModelEndpoint;
using fakes::OpenAiStream;
using fakes::RecordingSink;
using fakes::ScriptedResponse;

// Retries without the long back-off.
StreamLimits fast_limits() {
  StreamLimits l;
  // Only the delays between attempts shrink; the time limits for the first byte and for idle
  // streams keep their defaults unless a test lowers them.
  l.retry_delays_ms = {1, 1, 1, 1};
  return l;
}

Json request_body() {
  return J(R"({"model":"m-1","max_tokens":4096,"stream":true,"system":"你是助手",
               "messages":[{"role":"user","content":"读一下笔记"}],
               "tools":[{"name":"read","description":"读文件","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}]})");
}

// The tool arguments are cut inside the key "path" and inside the file name, so no piece is valid
// JSON alone and the answer is right only if they are joined in order.
std::string anthropic_answer() {
  return AnthropicStream()
      .message_start(120, 30)
      .ping()
      .thinking_block(0, {"用户想", "读笔记。"}, "sig-1")
      .text_block(1, {"好的，", "我来读。"})
      .tool_use_block(2, "toolu_9", "read", {"{\"pa", "th\":\"笔记", ".md\"}"})
      .message_delta("tool_use", 55)
      .message_stop()
      .body();
}

// Session keys are unique per call: the large-context notice is remembered for the process.
std::string fresh_key() {
  // Atomic, so that two threads could not draw the same number.
  static std::atomic<int> n{0};
  return "session-" + std::to_string(++n);
}

// The texts of text blocks, joined.
std::string texts_of(const Json& blocks) {
  std::string out;
  // A block without a text field, such as a tool call, contributes an empty string rather than an
  // error.
  for (const Json& b : blocks) out += b.value("text", "");
  return out;
}

// Members are destroyed in reverse order, so the sink and this hold on the client go before the
// endpoint. A test may swap client or set the stop flag before or during run. The start time is
// taken once, 3 ms in the past, which puts a lower bound of 3 on the measured time to the first
// token; run does not renew it.
struct Call {
  // By default each Call is a new session. An empty key makes a sink without a session.
  explicit Call(std::string key = fresh_key()) : sink(std::move(key)) {}
  ModelEndpoint ep;
  std::shared_ptr<http::Client> client = http::session_http_client();
  RecordingSink sink;
  // Atomic because the stop tests write it from another thread while the request reads it.
  std::atomic<bool> stop{false};
  MonoInstant start = MonoClock::now() - std::chrono::milliseconds(3);

  // The form goes on exactly as given, so tests can also try odd spellings. The result is either
  // an answer, possibly partial, or an error text meant for display.
  std::expected<ModelAnswer, std::string> run(const char* form, const Json& body, const StreamLimits& limits,
                                              const std::string& key = "sk-test") {
    const ProviderClient p = make_provider_client(ep.base_url(), form, key, "m-1", "/w", std::nullopt, "default");
    return stream_model_request(*client, p, body, sink, stop, start, limits);
  }
  // Leaves out the text and thinking deltas, whose number depends on how the stream was cut, and
  // keeps notices, resets and warnings in the order they came.
  std::vector<std::string> event_kinds() const {
    std::vector<std::string> out;
    for (const auto& c : sink.calls())
      if (c.what != "delta:text" && c.what != "delta:thinking") out.push_back(c.what);
    return out;
  }
};

TEST(StreamModelRequest, AnthropicFormEndToEnd) {
  Call c;
  c.ep.enqueue(ModelEndpoint::sse_split(anthropic_answer(), 7, 1));  // mid-line and mid-character cuts
  auto r = c.run("anthropic", request_body(), fast_limits());
  ASSERT_TRUE(r.has_value()) << r.error();

  const auto reqs = c.ep.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].header("x-api-key"), "sk-test");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].header("accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // The Anthropic form sends the body unchanged, byte for byte as dump writes it.
  EXPECT_EQ(reqs[0].body, request_body().dump());

  EXPECT_EQ(r->content, J(R"([
    {"type":"thinking","thinking":"用户想读笔记。","signature":"sig-1"},
    {"type":"text","text":"好的，我来读。"},
    {"type":"tool_use","id":"toolu_9","name":"read","input":{"path":"笔记.md"}}])"));
  EXPECT_EQ(r->stop_reason, "tool_use");
  EXPECT_FALSE(r->interruption_note);
  EXPECT_EQ(r->input_tokens, 120u);
  EXPECT_EQ(r->cache_read_input_tokens, 30u);
  EXPECT_EQ(r->output_tokens, 55u);
  EXPECT_GE(r->ttft_ms, 3u);
  // The upper bound is read after the call has returned, so it cannot be smaller than the time
  // measured inside it.
  EXPECT_LE(r->ttft_ms, static_cast<uint64_t>(ms_since(c.start)));
  EXPECT_EQ(c.sink.streamed_text(), "好的，我来读。");
  EXPECT_EQ(c.sink.streamed_thinking(), "用户想读笔记。");
  EXPECT_TRUE(c.event_kinds().empty()) << "no notices, retries or warnings";
}

TEST(StreamModelRequest, OpenAiFormEndToEnd) {
  Call c;
  // Only the first tool piece carries the id and name. The later ones have empty strings there and
  // belong to the same call by index 0, so empty values must not overwrite the earlier ones.
  const std::string body = OpenAiStream()
                               .style({.line_end = fakes::LineEnd::crlf, .multiline_data = true})
                               .content("我先")
                               .content("看看。")
                               .tool_call(0, "call_1", "read", "")
                               .tool_call(0, "", "", "{\"path\":")
                               .tool_call(0, "", "", "\"笔记.md\"}")
                               .finish("tool_calls")
                               .usage(77, 9)
                               .done()
                               .body();
  c.ep.enqueue(ModelEndpoint::sse_split(body, 5, 1));
  // Spaces and capitals in the form name must not matter: it still selects the chat-completions
  // path.
  auto r = c.run(" OpenAI ", request_body(), fast_limits());
  ASSERT_TRUE(r.has_value()) << r.error();

  const auto reqs = c.ep.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header_count("x-api-key"), 0u);
  EXPECT_EQ(reqs[0].header_count("anthropic-version"), 0u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].header("accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].body, to_openai_request(request_body()).dump());
  // The body handed in has max_tokens 4096, so the conversion must have removed or renamed that
  // field.
  EXPECT_FALSE(reqs[0].json().contains("max_tokens"));

  EXPECT_EQ(r->content, J(R"([{"type":"text","text":"我先看看。"},
                              {"type":"tool_use","id":"call_1","name":"read","input":{"path":"笔记.md"}}])"));
  // The stream said "tool_calls". It is mapped to the Anthropic word, so callers handle one set of
  // stop reasons for both forms.
  EXPECT_EQ(r->stop_reason, "tool_use");
  EXPECT_EQ(r->input_tokens, 77u);
  EXPECT_EQ(r->output_tokens, 9u);
  EXPECT_GT(r->ttft_ms, 0u);
  EXPECT_EQ(c.sink.streamed_text(), "我先看看。");
}

TEST(StreamModelRequest, KeyWithLineBreakNeverReachesTheWire) {
  Call c;
  // A line feed cannot stand in an HTTP header value, so the call has to fail before anything is
  // sent.
  auto r = c.run("anthropic", request_body(), fast_limits(), "sk-abc\nsk-def");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("请求失败：")) << r.error();
  EXPECT_EQ(r.error().find("sk-"), std::string::npos) << "the key is not quoted";
  EXPECT_EQ(c.ep.request_count(), 0u);
  // It would fail the same way every time: no retry, no back-off.
  EXPECT_TRUE(c.sink.stderr_lines().empty());
}

TEST(StreamModelRequest, SendFailuresAreDescribedAndRetried) {
  // No response head within the client's read limit: the text names that limit.
  {
    Call c;
    http::ClientOptions opts = http::session_client_options();
    // The 300 ms limit appears as 1 秒 in the text, since the message speaks in whole seconds and
    // does not show 0.
    opts.read_timeout_ms = 300;
    c.client = std::make_shared<http::Client>(opts);
    auto stalled = ScriptedResponse::with_status(200, ModelEndpoint::kEventStream);
    stalled.stall_head = true;
    // A fallback rather than a queued response, because the first attempt and all four retries
    // have to stall.
    c.ep.set_fallback(stalled);
    auto r = c.run("anthropic", request_body(), fast_limits());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "模型接口 1 秒没有任何响应，已中断");
    EXPECT_EQ(c.ep.request_count(), 5u);
  }
  // Nobody listening.
  {
    Call c;
    // The address is read while the endpoint still runs; after stop nothing accepts connections
    // there.
    const std::string url = c.ep.base_url();
    c.ep.stop();
    const ProviderClient p = make_provider_client(url, "openai", "k", "m", "/w", std::nullopt, "");
    auto r = stream_model_request(*c.client, p, request_body(), c.sink, c.stop, c.start, fast_limits());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "连不上模型接口：请检查 Base URL、网络和防火墙");
    // With no server to count requests, the resets show the retries: one before each of the four,
    // none after the final failure.
    EXPECT_EQ(c.sink.reset_count(), 4u);
  }
}

TEST(StreamModelRequest, RetriesTransientStatusesOnly) {
  struct Row {
    int status;
    std::string body;
    bool retried;
  };
  // The status alone does not decide. A 429 saying "slow down" is sent again, but one reporting an
  // insufficient balance is not, and a 503 with model_not_found also fails at once, since waiting
  // would not help.
  const Row rows[] = {
      {500, "{}", true},
      {529, ModelEndpoint::anthropic_error_body("overloaded_error", "Overloaded"), true},
      {429, "slow down", true},
      {408, "", true},
      {425, "too early", true},
      {502, "bad gateway", true},
      {599, "", true},
      {501, "not implemented", false},
      {400, "bad request", false},
      {404, "not found", false},
      {429, "{\"error\":\"Insufficient Balance\"}", false},
      {503, "model_not_found", false},
      {401, "bad key", false},
  };
  for (const auto& row : rows) {
    Call c;
    c.ep.enqueue(ModelEndpoint::error(row.status, row.body));
    // Queued for the refused rows too: if one of them were retried by mistake, it would get this
    // good answer and fail the check for an error.
    c.ep.enqueue(ModelEndpoint::sse(AnthropicStream().message_start().text_block(0, {"ok"}).message_stop().body()));
    auto r = c.run("anthropic", request_body(), fast_limits());
    // The expected text comes from the same classifier, so the test fixes where the text appears
    // and not its wording.
    const std::string text = classify_model_error(static_cast<uint16_t>(row.status), row.body);
    if (!row.retried) {
      ASSERT_FALSE(r.has_value()) << row.status;
      EXPECT_EQ(r.error(), text);
      EXPECT_EQ(c.ep.request_count(), 1u);
      EXPECT_TRUE(c.event_kinds().empty());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << row.status << " " << r.error();
    EXPECT_EQ(r->content, J(R"([{"type":"text","text":"ok"}])"));
    EXPECT_EQ(c.ep.request_count(), 2u);
    // The order matters to a reader of the sink: state and notice come first, then the log line,
    // then the reset that clears output of the failed attempt. The recovery notice comes last.
    EXPECT_EQ(c.event_kinds(), (std::vector<std::string>{"event:task_state", "event:notice", "stderr", "reset",
                                                         "event:notice"}));
    const auto events = c.sink.events();
    EXPECT_EQ(events[0].raw, (Json{{"type", "task_state"}, {"state", "retrying"}, {"label", "在重试"},
                                   {"detail", "第 1/4 次"}, {"attempt", 1}, {"max", 4}}));
    // The notice quotes at most 60 characters of the reason, while the log line below carries it
    // in full.
    EXPECT_EQ(events[1].raw["text"], std::string(cut_chars(text, 60)) + " —— 正在自动重试（第 1/4 次），不用手动重发。");
    EXPECT_EQ(events[2].raw["text"], "模型接口已恢复，继续。");
    EXPECT_EQ(c.sink.stderr_lines().at(0), "[流] 读取中断，第 1 次重发（原因：" + text + "）");
    for (const auto& e : events) EXPECT_EQ(e.sub, "");
  }
}

TEST(StreamModelRequest, RetryableStatusBoundaries) {
  // This looks at the number alone. 503 counts as retryable here even though its body can still
  // rule a retry out.
  for (int status : {408, 425, 429, 500, 502, 503, 504, 529, 599}) EXPECT_TRUE(is_retryable_status(status)) << status;
  // 501 is the gap inside the 5xx range, and 499 and 600 are the neighbours just outside it.
  for (int status : {200, 400, 401, 403, 404, 407, 409, 424, 426, 428, 430, 499, 501, 600})
    EXPECT_FALSE(is_retryable_status(status)) << status;
}

TEST(StreamModelRequest, GivesUpAfterFourRetries) {
  Call c;
  // The status is a success, but the body has no data line, so no event is parsed and the attempt
  // ends without message_stop. That is treated like a broken stream.
  c.ep.set_fallback(ModelEndpoint::sse("{\"not\":\"a stream\"}\n"));  // an endpoint that ignores "stream"
  auto r = c.run("anthropic", request_body(), fast_limits());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "流式响应中断：没收到 message_stop");
  EXPECT_EQ(c.ep.request_count(), 5u);
  std::vector<Json> attempts;
  for (const auto& e : c.sink.events())
    if (e.kind == "task_state") attempts.push_back(e.raw["attempt"]);
  EXPECT_EQ(attempts, (std::vector<Json>{1, 2, 3, 4}));
  // One reset per retry. The fifth failure is the last, so it is returned as the error instead.
  EXPECT_EQ(c.sink.reset_count(), 4u);
}

TEST(StreamModelRequest, StalledStreamRetriesWithTheLimitInTheText) {
  struct Row {
    std::string prefix;
    std::string reason;
  };
  // A stream with only a message_start and half a block, so bytes have arrived before the silence
  // begins.
  const std::string start = AnthropicStream().message_start(5).body();
  const std::string partial = start + AnthropicStream().block_start(0, {{"type", "text"}, {"text", ""}}).text_delta(0, "半句").body();
  // The two rows differ only in whether anything arrived. With nothing sent the first-byte limit
  // applies, after some bytes the idle limit, and the reason names which one it was.
  const Row rows[] = {
      {"", "流式响应中断：模型接口 1 秒还没有返回第一个字节"},
      {partial, "流式响应中断：模型接口 1 秒没有任何响应"},
  };
  for (const auto& row : rows) {
    Call c;
    c.ep.enqueue(ModelEndpoint::sse_then_stall(row.prefix));
    c.ep.enqueue(ModelEndpoint::sse(AnthropicStream().message_start(5).text_block(0, {"完整回答"}).message_stop().body()));
    StreamLimits limits = fast_limits();
    // Both limits are lowered to 300 ms, so either row times out quickly. The text reports this as
    // 1 秒.
    limits.first_byte_ms = 300;
    limits.idle_ms = 300;
    auto r = c.run("anthropic", request_body(), limits);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->content, J(R"([{"type":"text","text":"完整回答"}])"));
    EXPECT_EQ(c.sink.stderr_lines().at(0), "[流] 读取中断，第 1 次重发（原因：" + row.reason + "）");
    EXPECT_EQ(c.sink.events().at(1).raw["text"], row.reason + " —— 正在自动重试（第 1/4 次），不用手动重发。");
    EXPECT_EQ(c.sink.streamed_text(), "完整回答") << "text of the failed attempt was reset";
  }
}

TEST(StreamModelRequest, BrokenStreamOnTheLastAttemptKeepsTheFinishedBlocks) {
  Call c;
  // Block 0 is closed and block 1 is cut after a delta. Only the closed one may come back.
  const std::string body = AnthropicStream().message_start(5).text_block(0, {"第一段"}).body() +
                           AnthropicStream().block_start(1, {{"type", "text"}, {"text", ""}}).text_delta(1, "第二").body();
  // All five attempts break in the same place, because partial content is returned only once no
  // retry is left.
  c.ep.set_fallback(ModelEndpoint::sse_then_close(body));
  auto r = c.run("anthropic", request_body(), fast_limits());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(c.ep.request_count(), 5u);
  // The half-written 第二 is dropped here, unlike after a stop by the user, where unfinished text is
  // kept.
  EXPECT_EQ(r->content, J(R"([{"type":"text","text":"第一段"}])"));
  // The note is what tells a caller that this successful result may be incomplete.
  ASSERT_TRUE(r->interruption_note);
  EXPECT_TRUE(r->interruption_note->starts_with("连接中断，回答可能不完整（流式响应中断：")) << *r->interruption_note;
  EXPECT_EQ(r->input_tokens, 5u);
}

TEST(StreamModelRequest, ErrorEventEndsTheCallWithoutRetry) {
  Call c;
  // An overload reported inside the stream is final, while the same overload as status 529 is
  // retried. The finished block 部分 is not returned either: the call ends as an error.
  c.ep.enqueue(ModelEndpoint::sse(
      AnthropicStream().message_start().text_block(0, {"部分"}).error("overloaded_error", "Overloaded").body()));
  auto r = c.run("anthropic", request_body(), fast_limits());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "模型接口在流中报错：Overloaded");
  EXPECT_EQ(c.ep.request_count(), 1u);

  Call o;  // the same through the chat-completions form
  o.ep.enqueue(ModelEndpoint::sse(OpenAiStream().content("x").error(J(R"({"message":"quota"})")).body()));
  auto ro = o.run("openai", request_body(), fast_limits());
  ASSERT_FALSE(ro.has_value());
  EXPECT_EQ(ro.error(), "模型接口在流中报错：quota");
}

TEST(StreamModelRequest, ReturnsAtMessageStopWithoutWaitingForTheClose) {
  Call c;
  c.ep.enqueue(ModelEndpoint::sse(AnthropicStream().message_start().text_block(0, {"好"}).message_stop().body()).stall());
  auto r = c.run("anthropic", request_body(), fast_limits());
  ASSERT_TRUE(r.has_value()) << r.error();
  // A count of 0 proves the return came from message_stop and not from the connection closing.
  EXPECT_EQ(c.ep.finished_count(), 0u) << "the server is still stalling: the answer did not wait for it";

  // A chat-completions stream is complete only when its body ends.
  Call o;
  // Even after its done marker this response stays open, so the 200 ms idle limit ends the attempt
  // and a second request follows.
  o.ep.enqueue(ModelEndpoint::sse(OpenAiStream().content("嗯").finish("stop").done().body()).stall());
  StreamLimits limits = fast_limits();
  limits.idle_ms = 200;
  // The second answer has no done marker and is still accepted, because its body ends properly.
  o.ep.set_fallback(ModelEndpoint::sse(OpenAiStream().content("嗯").finish("stop").body()));
  auto ro = o.run("openai", request_body(), limits);
  ASSERT_TRUE(ro.has_value()) << ro.error();
  EXPECT_EQ(o.ep.request_count(), 2u);
  EXPECT_EQ(ro->stop_reason, "end_turn");
}

TEST(StreamModelRequest, StopEndsEveryWaitWithoutRetryAndKeepsWhatWasWritten) {
  // Sends no response head, so the stop has to interrupt the wait for the headers.
  auto stalled_head = ScriptedResponse::with_status(200, ModelEndpoint::kEventStream);
  stalled_head.stall_head = true;
  const std::string closed = AnthropicStream().message_start().text_block(0, {"已完成的一段"}).body();
  // A text block still streaming after a closed one; a tool call cut mid-input after a text.
  const std::string cut_text = AnthropicStream()
                                   .message_start()
                                   .text_block(0, {"已完成的一段"})
                                   .block_start(1, Json{{"type", "text"}, {"text", ""}})
                                   .text_delta(1, "写到一半")
                                   .body();
  // The last event is added by hand so that the arguments stop at {"pa. Such a tool call must be
  // left out of the result, since its input cannot be parsed, while the text before it is kept.
  const std::string cut_call = AnthropicStream()
                                   .message_start()
                                   .text_block(0, {"先说"})
                                   .block_start(1, Json{{"type", "tool_use"}, {"id", "t1"}, {"name", "read"}, {"input", Json::object()}})
                                   .body() +
                               fakes::sse_event("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})");
  // Describes one place where the call can be waiting when the stop falls, and the content
  // expected back from there.
  struct Row {
    const char* what;
    ScriptedResponse script;
    const char* form = "anthropic";
    Json written = nullptr;  // null: the call ends with "已停止"
  };
  // Both forms follow the same rule: finished blocks and half-written text stay, an unfinished
  // tool call goes. Where nothing was written, the result is the error 已停止.
  const Row rows[] = {
      {"response head", stalled_head},
      {"first byte", ModelEndpoint::sse_then_stall("")},
      {"between chunks", ModelEndpoint::sse_then_stall(closed), "anthropic",
       Json::parse(R"([{"type":"text","text":"已完成的一段"}])")},
      {"mid text block", ModelEndpoint::sse_then_stall(cut_text), "anthropic",
       Json::parse(R"([{"type":"text","text":"已完成的一段"},{"type":"text","text":"写到一半"}])")},
      {"mid tool input", ModelEndpoint::sse_then_stall(cut_call), "anthropic",
       Json::parse(R"([{"type":"text","text":"先说"}])")},
      {"openai mid text", ModelEndpoint::sse_then_stall(OpenAiStream().content("写到").content("一半").body()), "openai",
       Json::parse(R"([{"type":"text","text":"写到一半"}])")},
      {"openai mid tool input",
       ModelEndpoint::sse_then_stall(OpenAiStream().content("先说").tool_call(0, "c1", "read", R"({"pa)").body()), "openai",
       Json::parse(R"([{"type":"text","text":"先说"}])")},
      {"back-off", ModelEndpoint::error(503, "busy")},
  };
  for (const auto& row : rows) {
    Call c;
    c.ep.enqueue(row.script);
    StreamLimits limits;  // the real limits: 180 s, 90 s and 2 s of back-off
    // The thread uses c by reference, so it is joined before c leaves scope. The join also comes
    // before the ASSERT checks, because a failing one returns from the test and destroying a
    // joinable thread would end the process.
    std::thread setter([&] {
      // Waiting for the request makes sure the stop falls during the call and not before it.
      c.ep.wait_for_requests(1);
      // The stop falls once everything sent was read (the stalled tail never comes).
      if (!row.written.is_null())
        while (c.sink.delta_count() == 0 || c.sink.streamed_text() != texts_of(row.written))
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      c.stop = true;
    });
    auto r = c.run(row.form, request_body(), limits);
    setter.join();
    // One request shows that a stop is not taken for a failure worth retrying, even when it falls
    // into the back-off.
    EXPECT_EQ(c.ep.request_count(), 1u) << row.what;
    if (row.written.is_null()) {
      ASSERT_FALSE(r.has_value()) << row.what;
      EXPECT_EQ(r.error(), "已停止") << row.what;
    } else {
      ASSERT_TRUE(r.has_value()) << row.what << ": " << r.error();
      EXPECT_TRUE(r->stopped) << row.what;
      EXPECT_EQ(r->content, row.written) << row.what;
      EXPECT_FALSE(r->interruption_note) << row.what;
    }
    // The 503 row may announce its retry before it starts waiting. The other rows must leave no
    // notice behind.
    if (std::string(row.what) != "back-off") {
      EXPECT_TRUE(c.sink.events().empty()) << row.what;
    }
  }
}

// One event of 64 MiB: the call ends with its own text and no retry, without collecting the event;
// a stop while a big event arrives ends the call promptly.
TEST(StreamModelRequest, AnEventPastTheLimitEndsTheCall) {
  const std::string start = AnthropicStream().message_start().text_block(0, {"前面"}).body();
  // One event with 64 MiB of padding, twice the 32 MiB named in the error text.
  const std::string huge = "data: {\"type\":\"ping\",\"pad\":\"" + std::string(64u << 20, 'x') + "\"}\n\n";
  {
    Call c;
    c.ep.enqueue(ModelEndpoint::sse_split(start + huge, 1u << 20));
    auto r = c.run("anthropic", request_body(), fast_limits());
    // Block 前面 was finished, yet the call fails. This error does not turn into a partial answer as
    // a broken connection does.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "流式响应出错：模型接口发来的单个事件超过 32 MiB，已停止读取");
    EXPECT_EQ(c.ep.request_count(), 1u);
  }
  {
    Call c;
    // The first 16 MiB stay under the limit and never complete the event, so the size check cannot
    // end this call and only the stop can.
    c.ep.enqueue(ModelEndpoint::sse_then_stall(start + huge.substr(0, 16u << 20)));
    std::chrono::steady_clock::time_point stopped_at;
    std::thread setter([&] {
      while (c.sink.delta_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Stored before the stop is set. The main thread reads it before the join, and the atomic
      // flag makes it visible once the call has seen the stop.
      stopped_at = std::chrono::steady_clock::now();
      c.stop = true;
    });
    // The default limits are much longer than the 30 seconds allowed below, so a call ended by a
    // timeout would fail the check.
    auto r = c.run("anthropic", request_body(), StreamLimits{});
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    setter.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->stopped);
    EXPECT_EQ(r->content, Json::parse(R"([{"type":"text","text":"前面"}])"));
    EXPECT_LT(took, std::chrono::seconds(30)) << "the stop waited for the stream";
  }
}

TEST(StreamModelRequest, LargeContextNoticeOncePerSession) {
  auto body_of_size = [](size_t n) {
    Json b = {{"model", "m-1"}, {"max_tokens", 8}, {"messages", {{{"role", "user"}, {"content", "x"}}}}, {"system", ""}};
    // Measures the body with an empty system text and fills up the rest. One letter adds one byte,
    // so an empty body of 80 bytes would take 149,921 letters to reach 150,001. The size asked for
    // must not be below that of the empty body, or the unsigned subtraction wraps.
    b["system"] = std::string(n - b.dump().size(), 'a');
    return b;
  };
  ASSERT_EQ(body_of_size(150001).dump().size(), 150001u);
  const std::string ok = AnthropicStream().message_start().text_block(0, {"ok"}).message_stop().body();

  Call c;
  c.ep.set_fallback(ModelEndpoint::sse(ok));
  // Exactly 150,000 is still silent and one byte more brings the notice. The third call is twice
  // as large but uses the same sink and session key, so it adds nothing.
  ASSERT_TRUE(c.run("anthropic", body_of_size(150000), fast_limits()).has_value());
  EXPECT_TRUE(c.sink.events().empty());
  ASSERT_TRUE(c.run("anthropic", body_of_size(150001), fast_limits()).has_value());
  ASSERT_TRUE(c.run("anthropic", body_of_size(300000), fast_limits()).has_value());
  const auto events = c.sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "notice");
  EXPECT_EQ(events[0].raw["text"],
            "这次上下文比较大（约 15 万字符），模型首字节可能要等 1–2 分钟；我最多等 180 秒，不会无声卡死。");

  // A sink without a session key (a sub-agent) never gets it.
  Call sub("");
  sub.ep.set_fallback(ModelEndpoint::sse(ok));
  ASSERT_TRUE(sub.run("anthropic", body_of_size(150001), fast_limits()).has_value());
  EXPECT_TRUE(sub.sink.events().empty());
}

}  // namespace
}  // namespace velmo::providers
