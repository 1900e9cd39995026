/*
 * Builds streaming response bodies in two wire forms and wraps them in scripted responses for a
 * loopback server. The stream builders turn each JSON payload into one server-sent event through
 * sse_event(), append it to a string, and keep the payload itself for later comparison. Style
 * applies at the moment an event is appended, so it has to be set before the events it should
 * shape. ModelEndpoint also installs a screen that checks POST bodies on a server thread before a
 * queued answer is taken.
 */
#include "fakes/model_endpoint.h"

#include "fakes/wire_schema.h"

namespace velmo::fakes {

namespace {

// The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw. Pretty output
// holds real newlines, which sse_event() then spreads over several data lines, while compact
// output stays on one.
std::string dump(const Json& j, bool pretty) {
  return pretty ? j.dump(2, ' ', false, Json::error_handler_t::replace)
                : j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// With the default style, the name "ping" and the data "a\nb" give "event: ping\ndata: a\ndata:
// b\n\n". An SSE reader joins the data lines with a newline and so gets "a\nb" back.
std::string sse_event(std::string_view event_name, std::string_view data, const SseStyle& style) {
  const char* eol = style.line_end == LineEnd::crlf ? "\r\n" : "\n";
  const char* sep = style.space_after_colon ? " " : "";
  std::string out;
  if (style.event_line && !event_name.empty()) {
    out += "event:";
    out += sep;
    out += event_name;
    out += eol;
  }
  size_t from = 0;
  // Runs at least once, so empty data still yields one data line. Data ending in a newline yields
  // a last empty data line: from then equals the size, which substr() accepts.
  while (true) {
    const size_t nl = data.find('\n', from);
    out += "data:";
    out += sep;
    out += data.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    out += eol;
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  // The blank line is what ends the event; without it a reader would merge this event with the
  // next.
  out += eol;
  return out;
}

// A payload without a string "type" gets an empty name, and sse_event() then writes no event line.
// That lets a test send malformed events through the same path.
AnthropicStream& AnthropicStream::event(const Json& payload) {
  const std::string type = payload.is_object() && payload.contains("type") && payload["type"].is_string()
                               ? payload["type"].get<std::string>()
                               : std::string();
  body_ += sse_event(type, dump(payload, style_.multiline_data), style_);
  events_.push_back(payload);
  return *this;
}

// Goes into the body only; events() does not show these bytes.
AnthropicStream& AnthropicStream::raw(const std::string& bytes) {
  body_ += bytes;
  return *this;
}

AnthropicStream& AnthropicStream::message_start(uint64_t input_tokens, uint64_t cache_read_input_tokens) {
  Json usage = {{"input_tokens", input_tokens}, {"output_tokens", 1}};
  // Zero means the key is left out, not sent as 0.
  if (cache_read_input_tokens) usage["cache_read_input_tokens"] = cache_read_input_tokens;
  return event({{"type", "message_start"},
                {"message",
                 {{"id", "msg_fake"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", "fake-model"},
                  {"content", Json::array()},
                  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage", usage}}}});
}

AnthropicStream& AnthropicStream::block_start(uint64_t index, const Json& content_block) {
  return event({{"type", "content_block_start"}, {"index", index}, {"content_block", content_block}});
}

AnthropicStream& AnthropicStream::text_delta(uint64_t index, const std::string& piece) {
  return event({{"type", "content_block_delta"},
                {"index", index},
                {"delta", {{"type", "text_delta"}, {"text", piece}}}});
}

AnthropicStream& AnthropicStream::block_stop(uint64_t index) {
  return event({{"type", "content_block_stop"}, {"index", index}});
}

AnthropicStream& AnthropicStream::text_block(uint64_t index, const std::vector<std::string>& pieces) {
  block_start(index, {{"type", "text"}, {"text", ""}});
  for (const auto& p : pieces) text_delta(index, p);
  return block_stop(index);
}

AnthropicStream& AnthropicStream::thinking_block(uint64_t index, const std::vector<std::string>& pieces,
                                                 const std::string& signature) {
  block_start(index, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
  for (const auto& p : pieces)
    event({{"type", "content_block_delta"},
           {"index", index},
           {"delta", {{"type", "thinking_delta"}, {"thinking", p}}}});
  // The signature follows the last thinking piece and comes before the block stop, as part of the
  // same block.
  if (!signature.empty())
    event({{"type", "content_block_delta"},
           {"index", index},
           {"delta", {{"type", "signature_delta"}, {"signature", signature}}}});
  return block_stop(index);
}

// The fragments are sent as plain strings and never parsed here, so each may be incomplete JSON:
// "{\"a\":" and "1}" together make {"a":1}. The input in the start event stays an empty object.
AnthropicStream& AnthropicStream::tool_use_block(uint64_t index, const std::string& id, const std::string& name,
                                                 const std::vector<std::string>& json_fragments) {
  block_start(index, {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Json::object()}});
  for (const auto& f : json_fragments)
    event({{"type", "content_block_delta"},
           {"index", index},
           {"delta", {{"type", "input_json_delta"}, {"partial_json", f}}}});
  return block_stop(index);
}

AnthropicStream& AnthropicStream::ping() { return event({{"type", "ping"}}); }

AnthropicStream& AnthropicStream::message_delta(const std::string& stop_reason, uint64_t output_tokens) {
  return event({{"type", "message_delta"},
                {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", output_tokens}}}});
}

AnthropicStream& AnthropicStream::message_stop() { return event({{"type", "message_stop"}}); }

AnthropicStream& AnthropicStream::error(const std::string& type, const std::string& message) {
  return event({{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

// The fields shared by the content, tool call, finish and usage chunks; each caller adds its own
// "choices".
Json OpenAiStream::base() const {
  return {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 1700000000},
          {"model", "fake-model"}};
}

OpenAiStream& OpenAiStream::chunk(const Json& c) {
  body_ += sse_event("", dump(c, style_.multiline_data), style_);
  chunks_.push_back(c);
  return *this;
}

OpenAiStream& OpenAiStream::raw(const std::string& bytes) {
  body_ += bytes;
  return *this;
}

OpenAiStream& OpenAiStream::content(const std::string& piece) {
  Json c = base();
  // The outermost braces are the array's element list and the next pair is the single choice
  // object inside it.
  c["choices"] = Json::array({{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}});
  return chunk(c);
}

OpenAiStream& OpenAiStream::tool_call(uint64_t index, const std::string& id, const std::string& name,
                                      const std::string& arguments) {
  Json call = {{"index", index}};
  // The id and type go together. A later fragment of the same call can pass an empty id and name,
  // so that only the index ties it to the first one.
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  Json fn = Json::object();
  if (!name.empty()) fn["name"] = name;
  if (!arguments.empty()) fn["arguments"] = arguments;
  call["function"] = fn;
  Json c = base();
  c["choices"] = Json::array(
      {{{"index", 0}, {"delta", {{"tool_calls", Json::array({call})}}}, {"finish_reason", nullptr}}});
  return chunk(c);
}

OpenAiStream& OpenAiStream::finish(const std::string& reason) {
  Json c = base();
  c["choices"] = Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}});
  return chunk(c);
}

OpenAiStream& OpenAiStream::usage(uint64_t prompt_tokens, uint64_t completion_tokens) {
  Json c = base();
  // Usage comes with no choices, so a reader that takes choices[0] unchecked fails on this chunk.
  // For 12 and 7 tokens the total is 19.
  c["choices"] = Json::array();
  c["usage"] = {{"prompt_tokens", prompt_tokens},
                {"completion_tokens", completion_tokens},
                {"total_tokens", prompt_tokens + completion_tokens}};
  return chunk(c);
}

OpenAiStream& OpenAiStream::error(const Json& error) { return chunk({{"error", error}}); }

OpenAiStream& OpenAiStream::done() {
  // The end marker is not JSON, so it bypasses chunk() and does not appear in chunks().
  body_ += sse_event("", "[DONE]", style_);
  return *this;
}

ModelEndpoint::ModelEndpoint() {
  // Returning nullopt passes the request on to the queue or handler. The lambda runs on a server
  // thread while the test may call set_strict() or refused_count(), hence the atomics.
  set_screen([this](const RecordedRequest& req) -> std::optional<ScriptedResponse> {
    if (!strict_.load() || req.method != "POST") return std::nullopt;
    // Only the end of the path is compared, so any prefix such as "/v1" works.
    const bool openai = req.path.ends_with("/chat/completions");
    if (!openai && !req.path.ends_with("/messages")) return std::nullopt;
    const Json body = req.json();
    std::optional<WireFault> fault;
    // Unparsable bodies are sorted out first, so the schema checks get only parsed JSON.
    if (body.is_discarded())
      fault = WireFault{"There was an error parsing the body", "", ""};
    else
      fault = openai ? openai_request_fault(body) : anthropic_request_fault(body);
    if (!fault) return std::nullopt;
    // Counted before the answer is returned, so a client that has seen the 400 finds it in
    // refused_count().
    ++refused_;
    return error(400, openai ? openai_fault_body(*fault) : anthropic_fault_body(*fault));
  });
}

void ModelEndpoint::set_strict(bool strict) { strict_.store(strict); }

ScriptedResponse ModelEndpoint::sse(const std::string& body) {
  return ScriptedResponse::with_status(200, kEventStream).header("cache-control", "no-cache").send(body);
}

// With piece 3, the 9 bytes "data: x\n\n" go out as "dat", "a: " and "x\n\n", so a reader can't
// rely on a write ending at a line.
ScriptedResponse ModelEndpoint::sse_split(const std::string& body, size_t piece, int64_t pause_ms) {
  return ScriptedResponse::with_status(200, kEventStream).send_split(body, piece, pause_ms);
}

ScriptedResponse ModelEndpoint::sse_split_at(const std::string& body, const std::vector<size_t>& offsets,
                                             int64_t pause_ms) {
  return ScriptedResponse::with_status(200, kEventStream).send_split_at(body, offsets, pause_ms);
}

ScriptedResponse ModelEndpoint::sse_then_stall(const std::string& prefix) {
  auto r = ScriptedResponse::with_status(200, kEventStream);
  // An empty prefix adds no send step: the script goes from the head straight to the stall.
  if (!prefix.empty()) r.send(prefix);
  return r.stall();
}

// The response stays chunked, so the drop comes before the final chunk and the client can tell the
// body is incomplete.
ScriptedResponse ModelEndpoint::sse_then_close(const std::string& prefix) {
  auto r = ScriptedResponse::with_status(200, kEventStream);
  if (!prefix.empty()) r.send(prefix);
  return r.close();
}

ScriptedResponse ModelEndpoint::error(int status, const std::string& body, const std::string& content_type) {
  return ScriptedResponse::text(status, body, content_type);
}

// Uses the strict dump(), which throws on invalid UTF-8, so both strings must be valid.
std::string ModelEndpoint::anthropic_error_body(const std::string& type, const std::string& message) {
  return Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump();
}

}  // namespace velmo::fakes
