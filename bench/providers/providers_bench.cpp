// Cost of the model client's streaming path per event: SSE framing, JSON decoding, the
// chat-completions converter and the event parser, fed from recorded streams of 100,000 events.
// Goals: under 5 µs per text-delta event; framing above 500 MB/s. Also: how long a stop request
// takes to end a request whose stream has stalled.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "http/session_client.h"
#include "providers/openai_stream.h"
#include "providers/provider_client.h"
#include "providers/sse.h"
#include "providers/stream_parser.h"
#include "providers/stream_request.h"

#ifdef VELMO_BENCH_HAS_FAKES
#include "fakes/model_endpoint.h"
#endif

namespace {

using velmo::Json;
namespace vp = velmo::providers;

// Measures the streaming path in layers: framing alone, then framing with JSON decoding and event
// parsing, then the same with the chat-completions converter in between. Two generated bodies are
// cut into read-sized chunks and pushed through a framer, whose callback does the remaining work
// and ends in a sink that only counts. Framer, answer and converter carry state from event to
// event, so each iteration makes new ones. The last benchmark sends whole requests to a fake
// endpoint and times only the reaction to the stop flag.
constexpr size_t kEvents = 100'000;
constexpr size_t kChunk = 16 * 1024;  // a typical read size

class CountingSink : public velmo::EventSink {
 public:
  void event(const std::string&, const std::string&, Json) override { ++events; }
  void stderr_line(const std::string&) override { ++lines; }
  void exit(std::optional<int32_t>, const std::string&) override {}
  const std::string& session_key() const override { return key_; }
  std::optional<velmo::ApprovalReceiver> request_approval(const velmo::ApprovalRequest&) override { return std::nullopt; }
  bool approved_before(const std::string&, const Json&) override { return false; }
  void delta(const std::string&, const std::string& text) override {
    ++deltas;
    bytes += text.size();
  }
  void delta_reset() override {}
  bool allow_unasked() override { return false; }
  size_t events = 0, lines = 0, deltas = 0, bytes = 0;

 private:
  std::string key_ = "bench";
};

// The index i % 8 in both stream builders relies on exactly eight entries. Between them they bring
// multi-byte characters, plain ASCII and a newline that JSON has to escape.
const char* const kPieces[] = {"你好，", "这是一段", "流式回答", "的文字。", "Hello ", "world, ", "代码 `x = 1`", "\n"};

// message_start, one text block of kEvents - 5 deltas, its stop, message_delta, message_stop.
const std::string& anthropic_stream() {
  // Built on the first call, which the benchmarks make before their loops, so the cost stays out
  // of the timings.
  static const std::string body = [] {
    std::string s;
    auto ev = [&](const char* type, const std::string& data) { s += fmt::format("event: {}\ndata: {}\n\n", type, data); };
    ev("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1200,"output_tokens":1}}})");
    ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    for (size_t i = 0; i < kEvents - 5; ++i)
      ev("content_block_delta",
         Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", kPieces[i % 8]}}}}.dump());
    ev("content_block_stop", R"({"type":"content_block_stop","index":0})");
    ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":99995}})");
    ev("message_stop", R"({"type":"message_stop"})");
    return s;
  }();
  return body;
}

// kEvents - 2 content chunks, a finish chunk, a usage chunk, then [DONE].
const std::string& openai_stream() {
  static const std::string body = [] {
    std::string s;
    for (size_t i = 0; i < kEvents - 2; ++i) {
      Json c = {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"created", 1700000000}, {"model", "m"},
                {"choices", Json::array({{{"index", 0}, {"delta", {{"content", kPieces[i % 8]}}}, {"finish_reason", nullptr}}})}};
      s += "data: " + c.dump() + "\n\n";
    }
    // A raw literal would keep \n as two characters, so the blank line that ends the event comes
    // from the ordinary literal beside it.
    s += R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n";
    s += R"(data: {"choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":99998}})" "\n\n";
    s += "data: [DONE]\n\n";
    return s;
  }();
  return body;
}

// Chunks end at a byte count, not at an event, so an event or even a single character can be split
// over two calls and the framer has to carry the first part over. substr shortens the last chunk;
// finish comes last, for whatever is still held.
template <class F>
void feed_chunks(const std::string& body, vp::SseFramer& framer, F& on_data) {
  for (size_t i = 0; i < body.size(); i += kChunk)
    framer.feed(std::string_view(body).substr(i, kChunk), on_data);
  framer.finish(on_data);
}

void report(benchmark::State& state, size_t events, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // The rate is in millions of events per second; inverted, it is seconds per million events,
  // which equals µs per event. Ten iterations of 100,000 events give 1; over 2 s that is 0.5,
  // inverted 2 µs.
  state.counters["us_per_event"] = benchmark::Counter(static_cast<double>(state.iterations() * events) / 1e6,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SseFraming(benchmark::State& state) {
  const std::string& body = anthropic_stream();
  size_t payloads = 0;
  for (auto _ : state) {
    vp::SseFramer framer;
    auto on = [&](std::string_view d) { payloads += d.size() > 0; };
    feed_chunks(body, framer, on);
  }
  benchmark::DoNotOptimize(payloads);
  report(state, kEvents, body.size());
}
BENCHMARK(BM_SseFraming)->Unit(benchmark::kMillisecond);

void BM_AnthropicStream(benchmark::State& state) {
  const std::string& body = anthropic_stream();
  for (auto _ : state) {
    CountingSink sink;
    vp::StreamAnswer answer;
    vp::SseFramer framer;
    const auto start = velmo::MonoClock::now();
    auto on = [&](std::string_view d) {
      Json e = Json::parse(d, nullptr, false);
      if (!e.is_discarded()) vp::drive_openai_stream(nullptr, e, answer, start, sink);
    };
    feed_chunks(body, framer, on);
    // A path that dropped events would look fast, so all 99,995 deltas must have reached the sink
    // and the answer must be marked finished.
    if (!answer.finished || sink.deltas != kEvents - 5) state.SkipWithError("stream not parsed whole");
  }
  report(state, kEvents, body.size());
}
BENCHMARK(BM_AnthropicStream)->Unit(benchmark::kMillisecond);

void BM_OpenAiStream(benchmark::State& state) {
  const std::string& body = openai_stream();
  for (auto _ : state) {
    CountingSink sink;
    vp::StreamAnswer answer;
    vp::SseFramer framer;
    vp::OpenAiStreamState conv;
    const auto start = velmo::MonoClock::now();
    auto on = [&](std::string_view d) {
      Json e = Json::parse(d, nullptr, false);
      // The closing [DONE] is not JSON: with exceptions off, parse returns a discarded value for
      // it, and it is skipped here.
      if (!e.is_discarded()) vp::drive_openai_stream(&conv, e, answer, start, sink);
    };
    feed_chunks(body, framer, on);
    // The converter may still owe events when the input ends. They are already in the parser's
    // format, so they go straight to it, before answer.finished is checked.
    for (const Json& e : vp::finish_openai_stream(conv)) vp::parse_anthropic_sse_event(e, answer, start, sink);
    if (!answer.finished || sink.deltas != kEvents - 2) state.SkipWithError("stream not converted whole");
  }
  report(state, kEvents, body.size());
}
BENCHMARK(BM_OpenAiStream)->Unit(benchmark::kMillisecond);

#ifdef VELMO_BENCH_HAS_FAKES
// Time from raising the stop flag to the call's return, while the stream has stalled after its
// first event (the real limits are minutes).
void BM_StopLatencyDuringStall(benchmark::State& state) {
  velmo::fakes::ModelEndpoint ep;
  ep.set_fallback(velmo::fakes::ModelEndpoint::sse_then_stall(
      velmo::fakes::AnthropicStream().message_start(1).text_delta(0, "半").body()));
  auto client = velmo::http::session_http_client();
  const auto provider = vp::make_provider_client(ep.base_url(), "anthropic", "k", "m", "/", std::nullopt, "");
  const Json body = {{"model", "m"}, {"stream", true}, {"messages", Json::array()}};
  // Counts requests over all rounds, so the third round waits for 3. Only the setter thread
  // changes it, and that thread is joined before the next round.
  size_t n = 0;
  for (auto _ : state) {
    CountingSink sink;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> raised_ns{0};
    std::thread setter([&] {
      ep.wait_for_requests(++n);
      std::this_thread::sleep_for(std::chrono::milliseconds(37));  // the first event has arrived by now
      // The clock is read before the flag is raised; the other way round, the call could return
      // first and the interval come out too short or negative.
      raised_ns = std::chrono::steady_clock::now().time_since_epoch().count();
      stop = true;
    });
    auto r = vp::stream_model_request(*client, provider, body, sink, stop, velmo::MonoClock::now());
    const int64_t done_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    setter.join();
    if (r || r.error() != "已停止") state.SkipWithError("not stopped");
    state.SetIterationTime(static_cast<double>(done_ns - raised_ns) / 1e9);
    // Comes after the timing, so that the flag and not the endpoint ends the call.
    ep.release_stalls();
  }
}
// Manual time leaves out the connection and the 37 ms wait. Without a fixed count the library
// would repeat until the manual times add up: at 1 ms each, 0.5 s would take 500 rounds and over
// 18 s of waiting.
BENCHMARK(BM_StopLatencyDuringStall)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
