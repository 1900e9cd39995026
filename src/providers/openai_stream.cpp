/*
 * Turns each upstream chunk into zero or more Anthropic-form events and feeds them one by one to
 * the shared parser. `OpenAiStreamState` carries what a single chunk cannot tell: the open block,
 * the next block index, half-received tool calls, the latest token counts and the finish reason.
 * Chunks must go through the same state in arrival order, and `finish_openai_stream` comes after
 * the last one, because it alone emits the tool block stops, `message_delta` and `message_stop`.
 * Once `finished` is set, by an error chunk or by the closing call, both converters return no
 * events.
 */
#include "providers/openai_stream.h"

#include <fmt/format.h>

#include <algorithm>

#include <sodium.h>

#include "core/clock.h"

namespace velmo::providers {

namespace {

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Negative, fractional and non-numeric values give nothing, so a caller keeps its earlier value.
// The signed branch serves numbers stored as signed integers that are still zero or above.
std::optional<uint64_t> as_count(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

// The pointer leads into the JSON value itself and is valid only as long as that value lives
// unchanged.
const std::string* as_text(const Json* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

// The usage starts at zero because no count is known yet; the collected ones follow in the
// `message_delta` of `finish_openai_stream`.
Json message_start_event() {
  const int64_t now = unix_ms();
  return Json{{"type", "message_start"},
              {"message",
               {{"id", fmt::format("msg_{}", now > 0 ? now : 0)},
                {"type", "message"},
                {"role", "assistant"},
                {"model", ""},
                {"content", Json::array()},
                {"stop_reason", nullptr},
                {"stop_sequence", nullptr},
                {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}}}};
}

// An id for a tool call that came without one: random, so that it never repeats within a session
// (the tool journal tells calls apart by id, tool and input).
std::string fresh_tool_call_id() {
  // A static, so libsodium is set up on the first call only, before any random bytes are drawn.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char bytes[12];
  randombytes_buf(bytes, sizeof bytes);
  // 12 bytes give 24 hex digits; the 25th place is for the NUL that `sodium_bin2hex` writes and
  // the string view below leaves out.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return fmt::format("toolu_{}", std::string_view(hex, sizeof bytes * 2));
}

Json block_stop(uint64_t index) { return Json{{"type", "content_block_stop"}, {"index", index}}; }

void tool_call_step(OpenAiStreamState& state, const Json& el, std::vector<Json>& events) {
  // A missing or unusable index counts as 0, so elements without one all feed the same call.
  const uint64_t index = as_count(member(el, "index")).value_or(0);
  const std::string* id = as_text(member(el, "id"));
  const Json* fn = member(el, "function");
  const std::string* name = fn ? as_text(member(*fn, "name")) : nullptr;
  const std::string* fragment = fn ? as_text(member(*fn, "arguments")) : nullptr;

  auto [it, inserted] = state.tool_calls.try_emplace(index);
  PendingToolCall& call = it->second;
  if (inserted) call.index = index;
  if (id && !id->empty()) call.id = *id;
  if (name && !name->empty() && call.name.empty()) call.name = *name;
  if (fragment && !fragment->empty()) call.arguments += *fragment;

  // The block opens once, when the name is known, since its start event must carry the name.
  // Earlier argument fragments wait in `call.arguments`: a nameless `{"a"` yields no event, then a
  // chunk with name `f` and `:1}` yields the start and one delta holding `{"a":1}`.
  if (!call.block_index && !call.name.empty()) {
    const std::string block_id = call.id.empty() ? fresh_tool_call_id() : call.id;
    // Must run before `current_index` is overwritten below, because the stop of an open text block
    // is addressed by it.
    close_open_block(state, events);
    const uint64_t block = state.next_index++;
    call.block_index = block;
    state.current_index = block;
    state.open_block = OpenBlock::tool;
    state.saw_tool_use = true;
    events.push_back(Json{{"type", "content_block_start"},
                          {"index", block},
                          {"content_block", {{"type", "tool_use"}, {"id", block_id}, {"name", call.name}, {"input", Json::object()}}}});
  }
  if (call.block_index && !call.arguments.empty()) {
    events.push_back(Json{{"type", "content_block_delta"},
                          {"index", *call.block_index},
                          {"delta", {{"type", "input_json_delta"}, {"partial_json", std::move(call.arguments)}}}});
    // A moved-from string has no guaranteed content; clearing it keeps the next fragment from
    // being appended to leftovers.
    call.arguments.clear();
  }
}

}  // namespace

void close_open_block(OpenAiStreamState& state, std::vector<Json>& events) {
  // An open tool block gets no stop here; it is merely no longer the current one, and its later
  // deltas find it through `call.block_index`.
  if (state.open_block == OpenBlock::text) events.push_back(block_stop(state.current_index));
  state.open_block = OpenBlock::none;
}

void push_text_delta(OpenAiStreamState& state, const std::string& piece, std::vector<Json>& events) {
  // Text after a tool call gets a new block instead of resuming the old one: text 0, tool 1, then
  // text 2, with block 1 still open.
  if (state.open_block != OpenBlock::text) {
    close_open_block(state, events);
    const uint64_t block = state.next_index++;
    state.current_index = block;
    state.open_block = OpenBlock::text;
    events.push_back(Json{{"type", "content_block_start"}, {"index", block}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  }
  events.push_back(Json{{"type", "content_block_delta"},
                        {"index", state.current_index},
                        {"delta", {{"type", "text_delta"}, {"text", piece}}}});
}

std::vector<Json> openai_chunk_to_events(OpenAiStreamState& state, const Json& chunk) {
  std::vector<Json> events;
  if (state.finished) return events;
  // Comes before the shape check, so even a first chunk that is not an object starts the message,
  // and the closing events then have a start to belong to.
  if (!state.started) {
    state.started = true;
    events.push_back(message_start_event());
  }
  if (!chunk.is_object()) return events;

  // An error is final: the open blocks get no stop, and `finish_openai_stream` adds nothing
  // afterwards. The text is the error's message, else its code if that is a text, else the error
  // itself if it is a plain string, else the fixed text.
  if (const Json* err = member(chunk, "error")) {
    std::string text = kUpstreamErrorText;
    if (const std::string* m = as_text(member(*err, "message"))) text = *m;
    else if (const std::string* c = as_text(member(*err, "code"))) text = *c;
    else if (err->is_string()) text = err->get<std::string>();
    events.push_back(Json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", text}}}});
    state.finished = true;
    return events;
  }

  // Read apart from the choices, because the usage may come in a chunk whose choices list is
  // empty. A later count replaces the earlier one; they are not summed.
  if (const Json* usage = member(chunk, "usage"); usage && usage->is_object()) {
    if (auto v = as_count(member(*usage, "prompt_tokens"))) state.input_tokens = *v;
    if (auto v = as_count(member(*usage, "completion_tokens"))) state.output_tokens = *v;
  }

  const Json* choices = member(chunk, "choices");
  if (choices && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
    const Json& choice = (*choices)[0];
    if (const Json* delta = member(choice, "delta"); delta && delta->is_object()) {
      // Text goes before the tool calls of the same delta, so a text block opened here gets the
      // lower index.
      if (const std::string* piece = as_text(member(*delta, "content")); piece && !piece->empty())
        push_text_delta(state, *piece, events);
      if (const Json* calls = member(*delta, "tool_calls"); calls && calls->is_array())
        for (const auto& el : *calls) tool_call_step(state, el, events);
    }
    // Only remembered: token counts can still arrive after the finish reason, so the final events
    // wait for the end of the body.
    if (const std::string* fr = as_text(member(choice, "finish_reason")); fr && !fr->empty()) state.finish_reason = *fr;
  }
  return events;
}

std::vector<Json> finish_openai_stream(OpenAiStreamState& state) {
  std::vector<Json> events;
  if (state.finished) return events;
  // With no chunk seen there was no `message_start`, so no closing events may follow either.
  if (!state.started) {
    state.finished = true;
    return events;
  }
  // Every block still open (the text block, all tool blocks) closes now, in index order.
  std::vector<uint64_t> open;
  if (state.open_block == OpenBlock::text) open.push_back(state.current_index);
  state.open_block = OpenBlock::none;
  for (const auto& [_, call] : state.tool_calls)
    if (call.block_index) open.push_back(*call.block_index);
  // The map has no order of its own, hence the sort. With text 0 already closed and tools 1 and 2
  // open, the stops go out for 1, then 2. A call that never got a name has no block and is absent
  // here.
  std::sort(open.begin(), open.end());
  for (uint64_t b : open) events.push_back(block_stop(b));

  // A tool call outranks the finish reason: even with "length" the answer is `tool_use`. Any other
  // reason, or none, becomes `end_turn`.
  const char* stop_reason = state.saw_tool_use                                  ? "tool_use"
                            : state.finish_reason && *state.finish_reason == "length" ? "max_tokens"
                                                                                       : "end_turn";
  events.push_back(Json{{"type", "message_delta"},
                        {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                        {"usage", {{"output_tokens", state.output_tokens}, {"input_tokens", state.input_tokens}}}});
  events.push_back(Json{{"type", "message_stop"}});
  state.finished = true;
  return events;
}

void drive_openai_stream(OpenAiStreamState* state, const Json& event, StreamAnswer& answer, MonoInstant start,
                         EventSink& sink) {
  if (!state) {
    parse_anthropic_sse_event(event, answer, start, sink);
    return;
  }
  // One chunk can yield several events, whose order matters to the parser: a start before its
  // deltas. The closing events are not made here.
  for (const Json& e : openai_chunk_to_events(*state, event)) parse_anthropic_sse_event(e, answer, start, sink);
}

}  // namespace velmo::providers
