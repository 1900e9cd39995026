#pragma once
// A loopback model endpoint: the HTTP fixture plus builders for the two streaming wire forms.
//
//   velmo::fakes::ModelEndpoint ep;
//   ep.enqueue(ModelEndpoint::sse(AnthropicStream()
//                                    .message_start(12)
//                                    .text_block(0, {"你好", "，世界"})
//                                    .message_delta("end_turn", 7)
//                                    .message_stop()
//                                    .body()));
//   // point the client at ep.base_url(): "/v1/messages" and "/v1/chat/completions" are both
//   // answered from the same FIFO queue, in request order; ep.requests() records them.
//
// The builders write real server-sent-event framing: an "event:" line (Anthropic form), one or
// more "data:" lines, a blank line; LF or CRLF line ends; payloads can be spread over several
// "data:" lines. The `sse_*` helpers choose how the body is cut into writes (mid-line and
// mid-UTF-8 cuts included), pauses between pieces, and stalls.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_fixture.h"

namespace velmo::fakes {

using Json = nlohmann::json;

enum class LineEnd { lf, crlf };

struct SseStyle {
  LineEnd line_end = LineEnd::lf;
  bool multiline_data = false;  // payload pretty-printed over several "data:" lines
  bool space_after_colon = true;  // "data: x" or "data:x"
  bool event_line = true;         // write "event: <type>" before the data
};

// One event: optional "event:" line, the data lines, the blank line.
std::string sse_event(std::string_view event_name, std::string_view data, const SseStyle& style = {});

// Builds the body of an Anthropic Messages stream.
class AnthropicStream {
 public:
  AnthropicStream& style(SseStyle s) {
    style_ = s;
    return *this;
  }
  AnthropicStream& message_start(uint64_t input_tokens = 0, uint64_t cache_read_input_tokens = 0);
  // content_block_start, one text_delta per piece, content_block_stop.
  AnthropicStream& text_block(uint64_t index, const std::vector<std::string>& pieces);
  // thinking_delta per piece, then one signature_delta when `signature` is not empty.
  AnthropicStream& thinking_block(uint64_t index, const std::vector<std::string>& pieces,
                                  const std::string& signature = "");
  // content_block_start with "input": {}, one input_json_delta per fragment, content_block_stop.
  AnthropicStream& tool_use_block(uint64_t index, const std::string& id, const std::string& name,
                                  const std::vector<std::string>& json_fragments);
  AnthropicStream& block_start(uint64_t index, const Json& content_block);
  AnthropicStream& text_delta(uint64_t index, const std::string& piece);
  AnthropicStream& block_stop(uint64_t index);
  AnthropicStream& ping();
  AnthropicStream& message_delta(const std::string& stop_reason, uint64_t output_tokens);
  AnthropicStream& message_stop();
  AnthropicStream& error(const std::string& type, const std::string& message);
  // Any event; its "type" names the "event:" line.
  AnthropicStream& event(const Json& payload);
  // Bytes written as they are (comment lines, junk, a lone "data:" line...).
  AnthropicStream& raw(const std::string& bytes);

  const std::string& body() const { return body_; }
  const std::vector<Json>& events() const { return events_; }

 private:
  SseStyle style_;
  std::string body_;
  std::vector<Json> events_;
};

// Builds the body of an OpenAI chat-completions stream ("data:" lines only, no "event:" lines).
class OpenAiStream {
 public:
  OpenAiStream& style(SseStyle s) {
    style_ = s;
    style_.event_line = false;
    return *this;
  }
  OpenAiStream& content(const std::string& piece);
  // One tool-call fragment; an empty id, name or arguments is left out of the chunk.
  OpenAiStream& tool_call(uint64_t index, const std::string& id, const std::string& name,
                          const std::string& arguments);
  OpenAiStream& finish(const std::string& reason);
  // A last chunk with an empty "choices" list and the usage.
  OpenAiStream& usage(uint64_t prompt_tokens, uint64_t completion_tokens);
  OpenAiStream& error(const Json& error);
  OpenAiStream& chunk(const Json& chunk);  // any chunk as it is
  OpenAiStream& done();                    // "data: [DONE]"
  OpenAiStream& raw(const std::string& bytes);

  const std::string& body() const { return body_; }
  const std::vector<Json>& chunks() const { return chunks_; }

 private:
  Json base() const;
  SseStyle style_{.event_line = false};
  std::string body_;
  std::vector<Json> chunks_;
};

// Strict by default: a POST to ".../messages" or ".../chat/completions" whose body breaks the
// documented request schema of that form (wire_schema.h) is answered 400 with the API's error
// body, naming the first offending key, and leaves the scripted answers queued. The refused
// request is still recorded.
class ModelEndpoint : public HttpFixture {
 public:
  static constexpr const char* kEventStream = "text/event-stream";

  ModelEndpoint();
  // Turns the schema check off, for a test that must see what a lenient gateway is sent.
  void set_strict(bool strict);
  // Requests refused by the schema check so far.
  size_t refused_count() const { return refused_.load(); }

  // The base URL a user would configure (the server root).
  std::string base_url() const { return HttpFixture::base_url(); }

  // 200, text/event-stream, the body in one write.
  static ScriptedResponse sse(const std::string& body);
  // 200, the body cut into pieces of `piece` bytes, with a pause between pieces.
  static ScriptedResponse sse_split(const std::string& body, size_t piece, int64_t pause_ms = 0);
  // 200, the body cut at the given byte offsets.
  static ScriptedResponse sse_split_at(const std::string& body, const std::vector<size_t>& offsets,
                                       int64_t pause_ms = 0);
  // 200, `prefix` sent, then a stall (ends only at release_stalls() or stop()).
  static ScriptedResponse sse_then_stall(const std::string& prefix);
  // 200, `prefix` sent, then the connection dropped (a broken chunked body).
  static ScriptedResponse sse_then_close(const std::string& prefix);
  // An error answer with a body sent whole.
  static ScriptedResponse error(int status, const std::string& body,
                                const std::string& content_type = "application/json");
  // {"type":"error","error":{"type":...,"message":...}}
  static std::string anthropic_error_body(const std::string& type, const std::string& message);

 private:
  std::atomic<bool> strict_{true};
  std::atomic<size_t> refused_{0};
};

}  // namespace velmo::fakes
