/*
 * Folds decoded stream events, one per call, into a StreamAnswer and passes text and thinking
 * pieces to the sink as they come. A block start creates a map entry, deltas extend it, and a stop
 * closes it and parses the tool arguments gathered so far. All progress lives in the caller's
 * answer, so events must be applied in arrival order. A delta without an earlier start still
 * creates its block.
 */
#include "providers/stream_parser.h"

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>

#include "core/json.h"
#include "providers/error_text.h"

namespace velmo::providers {

namespace {

// The value at a path of object keys, or null when a step is missing or not an object.
const Json* at_path(const Json& j, std::initializer_list<std::string_view> keys) {
  // The result points into j, so it is good only while j lives unchanged. An empty key list gives
  // j itself.
  const Json* cur = &j;
  for (std::string_view k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A token count or index: a JSON number holding a non-negative integer.
std::optional<uint64_t> as_count(const Json* v) {
  if (!v) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // int64_t range would not survive the signed read below. Fractions fail both tests, so 12.0
  // gives nothing.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    const int64_t i = v->get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

const std::string* as_text(const Json* v) {
  if (!v || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

// Negative times become 0 so the cast cannot wrap to a huge number. The timing fields read 0 as
// not yet.
uint64_t elapsed_ms(MonoInstant start) {
  const int64_t ms = ms_since(start);
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Only {} and "" count as placeholders that a repeated start may fill; null, [] and 0 do not.
bool is_empty_value(const Json& v) {
  return (v.is_object() && v.empty()) || (v.is_string() && v.get_ref<const std::string&>().empty());
}

// Appends a piece to a text field of the content; nothing when the content is not an object.
void append_field(Json& content, const char* field, std::string_view piece) {
  if (!content.is_object()) return;
  auto it = content.find(field);
  if (it == content.end()) {
    content[field] = std::string(piece);
  } else if (it->is_string()) {
    it->get_ref<std::string&>().append(piece);
  } else {
    *it = std::string(piece);
  }
}

void on_block_start(const Json& event, StreamAnswer& answer) {
  // A missing or unusable index falls back to block 0, here and in the two handlers below.
  const uint64_t index = as_count(at_path(event, {"index"})).value_or(0);
  const Json* given = at_path(event, {"content_block"});
  const Json block = given ? *given : Json::object();
  auto it = answer.blocks.find(index);
  if (it == answer.blocks.end()) {
    answer.blocks.emplace(index, StreamBlock{.partial_json = {}, .content = block, .stopped = false});
    return;
  }
  Json& existing = it->second.content;
  if (!existing.is_object() || !block.is_object()) return;
  for (auto field = block.begin(); field != block.end(); ++field) {
    auto cur = existing.find(field.key());
    // A repeated start only fills gaps, since deltas may have come first: with text "Hel" stored,
    // an incoming "" changes nothing, while a stored input {} gives way to {"path":"a"}. This is
    // also how a block made by an early delta gets its id and name.
    if (cur == existing.end()) {
      existing[field.key()] = field.value();
    } else if (is_empty_value(*cur) && !(field.value().is_object() && field.value().empty())) {
      *cur = field.value();
    }
  }
}

void on_block_delta(const Json& event, StreamAnswer& answer, MonoInstant start, EventSink& sink) {
  const uint64_t index = as_count(at_path(event, {"index"})).value_or(0);
  static const Json kEmpty = Json::object();
  const Json* delta = at_path(event, {"delta"});
  if (!delta) delta = &kEmpty;
  const std::string* kind_p = as_text(at_path(*delta, {"type"}));
  const std::string_view kind = kind_p ? std::string_view(*kind_p) : std::string_view();

  if (answer.first_token_ms == 0 && (kind == "text_delta" || kind == "thinking_delta"))
    answer.first_token_ms = elapsed_ms(start);

  auto it = answer.blocks.find(index);
  if (it == answer.blocks.end()) {
    // No start came for this index, so the type is derived from the delta; a signature or unknown
    // kind gives text.
    const char* type = kind == "input_json_delta" ? "tool_use" : kind == "thinking_delta" ? "thinking" : "text";
    it = answer.blocks.emplace(index, StreamBlock{.partial_json = {}, .content = Json{{"type", type}}, .stopped = false})
             .first;
  }
  StreamBlock& block = it->second;
  if (kind == "text_delta") {
    const std::string* piece = as_text(at_path(*delta, {"text"}));
    static const std::string kNone;
    // A missing piece is handled as empty: the field is still created and the sink still called.
    append_field(block.content, "text", piece ? *piece : kNone);
    sink.delta("text", piece ? *piece : kNone);
  } else if (kind == "thinking_delta") {
    const std::string* piece = as_text(at_path(*delta, {"thinking"}));
    static const std::string kNone;
    append_field(block.content, "thinking", piece ? *piece : kNone);
    sink.delta("thinking", piece ? *piece : kNone);
  } else if (kind == "signature_delta") {
    if (const std::string* sig = as_text(at_path(*delta, {"signature"}))) append_field(block.content, "signature", *sig);
  } else if (kind == "input_json_delta") {
    // Fragments can be cut anywhere, for example {"pa then th":"a"}, so they are only joined here
    // and parsed when the block stops.
    if (const std::string* part = as_text(at_path(*delta, {"partial_json"}))) block.partial_json += *part;
  }
}

void on_block_stop(const Json& event, StreamAnswer& answer, EventSink& sink) {
  const uint64_t index = as_count(at_path(event, {"index"})).value_or(0);
  auto it = answer.blocks.find(index);
  if (it == answer.blocks.end()) return;
  StreamBlock& block = it->second;
  // Set before the arguments are looked at, so a call with unreadable arguments still enters the
  // answer, with the content it had.
  block.stopped = true;
  if (!block.partial_json.empty()) {
    // Too deep a value is never built: copying or writing it would recurse past the stack.
    const bool too_deep = !json_nesting_within(block.partial_json);
    Json parsed = too_deep ? Json(Json::value_t::discarded) : Json::parse(block.partial_json, nullptr, false);
    if (!parsed.is_discarded()) {
      if (block.content.is_object()) block.content["input"] = std::move(parsed);
      return;
    }
    std::string why = too_deep ? fmt::format("nesting deeper than {} levels", kOutsideJsonMaxDepth) : "invalid JSON";
    try {
      if (!too_deep) {
        // The first parse reports failure without saying why. This second one, run only on that
        // path, throws to get the parser's message; its value is dropped.
        const Json again = Json::parse(block.partial_json);
        static_cast<void>(again);
      }
    } catch (const Json::exception& e) {
      why = e.what();
    }
    sink.stderr_line(fmt::format("[流] 工具参数不是合法 JSON（{}）：{}", why, error_body_text(block.partial_json)));
    return;
  }
  const Json& c = block.content;
  if (!c.is_object()) return;
  const std::string* type = as_text(at_path(c, {"type"}));
  if (!type || *type != "tool_use") return;
  const Json* input = at_path(c, {"input"});
  if (input && input->is_object() && !input->empty()) return;
  const std::string* name = as_text(at_path(c, {"name"}));
  sink.stderr_line(fmt::format("[流] 工具 `{}` 这一轮**一个参数都没到**（start 里没有 input、也没有 input_json_delta）",
                               name ? *name : std::string("（没有名字）")));
}

}  // namespace

void parse_anthropic_sse_event(const Json& event, StreamAnswer& answer, MonoInstant start, EventSink& sink) {
  const std::string* type_p = as_text(at_path(event, {"type"}));
  if (!type_p) return;
  const std::string_view type = *type_p;
  if (type == "content_block_delta") {
    on_block_delta(event, answer, start, sink);
  } else if (type == "message_start") {
    if (auto v = as_count(at_path(event, {"message", "usage", "input_tokens"}))) answer.input_tokens = *v;
    if (auto v = as_count(at_path(event, {"message", "usage", "cache_read_input_tokens"})))
      answer.cache_read_input_tokens = *v;
  } else if (type == "message_delta") {
    if (const std::string* r = as_text(at_path(event, {"delta", "stop_reason"}))) answer.stop_reason = *r;
    // Counts replace the earlier value and are not added: 5 and then 12 leave 12.
    if (auto v = as_count(at_path(event, {"usage", "output_tokens"}))) answer.output_tokens = *v;
    // Used only when nothing above 0 is known yet: 100 from message_start stays even if 7 arrives
    // here.
    if (answer.input_tokens == 0)
      if (auto v = as_count(at_path(event, {"usage", "input_tokens"}))) answer.input_tokens = *v;
    if (answer.cache_read_input_tokens == 0)
      if (auto v = as_count(at_path(event, {"usage", "cache_read_input_tokens"}))) answer.cache_read_input_tokens = *v;
  } else if (type == "message_stop") {
    answer.finished = true;
  } else if (type == "content_block_start") {
    on_block_start(event, answer);
  } else if (type == "content_block_stop") {
    on_block_stop(event, answer, sink);
  } else if (type == "error") {
    const std::string* msg = as_text(at_path(event, {"error", "message"}));
    // The error text and finished are set together: reading ends, and the caller reports the error
    // in place of an answer.
    answer.error = fmt::format("模型接口在流中报错：{}", msg ? *msg : std::string("未知错误"));
    answer.finished = true;
  }
}

}  // namespace velmo::providers
