/*
 * Rewrites a Messages-form request as a chat-completions request. to_openai_request builds a new
 * object field by field, so a source field it does not handle is not passed on. The system text
 * becomes the first message, then convert_message appends zero or more messages for each source
 * message, and tools follow with their choice. Odd or missing input falls back to a default or is
 * skipped.
 */
#include "providers/openai_request.h"

#include "core/text.h"
#include "providers/wire_request.h"

namespace velmo::providers {

namespace {

bool is_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string();
}

// Call only after is_text has returned true for the same key: the iterator is dereferenced without
// a check.
const std::string& text_of(const Json& obj, const char* key) { return obj.find(key)->get_ref<const std::string&>(); }

bool type_is(const Json& block, std::string_view type) {
  return is_text(block, "type") && text_of(block, "type") == type;
}

// The fallback covers a missing key only; a key that holds null returns null.
Json value_or(const Json& obj, const char* key, Json fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end()) return *it;
  }
  return fallback;
}

// Chat completions carries call arguments as a string of JSON, not as an object. Invalid UTF-8 is
// replaced, since a plain dump would throw on it.
std::string compact(const Json& v) {
  try {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "{}";
  }
}

void convert_message(const Json& msg, Json& out) {
  if (!msg.is_object()) return;
  // A missing role counts as "user", and every role other than "assistant" takes the user path
  // below.
  const std::string role = is_text(msg, "role") ? text_of(msg, "role") : "user";
  // This copy must live until the function returns, because blocks holds pointers into it.
  const Json content = value_or(msg, "content", Json(""));
  std::vector<const Json*> blocks;
  if (content.is_array()) {
    for (const auto& b : content) blocks.push_back(&b);
  } else if (content.is_object()) {
    blocks.push_back(&content);
  }

  if (role == "assistant") {
    // A plain-text content is the assistant's text.
    std::string text = content.is_string() ? content.get<std::string>() : std::string();
    Json calls = Json::array();
    for (const Json* b : blocks) {
      if (type_is(*b, "text")) {
        if (is_text(*b, "text")) text += text_of(*b, "text");
      } else if (type_is(*b, "tool_use")) {
        const Json input = value_or(*b, "input", Json::object());
        calls.push_back(Json{{"id", value_or(*b, "id", Json(""))},
                             {"type", "function"},
                             {"function", Json{{"name", value_or(*b, "name", Json(""))}, {"arguments", compact(input)}}}});
      }
    }
    Json m = {{"role", "assistant"}, {"content", text}};
    // The key is left out when there are no calls, rather than sent as an empty array.
    if (!calls.empty()) m["tool_calls"] = std::move(calls);
    out.push_back(std::move(m));
    return;
  }

  // Tool results go out before the user text, because chat completions expects them right after
  // the assistant message that made the calls. A message with the text "go on" and a result "42"
  // becomes a tool message "42", then a user message "go on".
  for (const Json* b : blocks) {
    if (!type_is(*b, "tool_result")) continue;
    std::string text = content_to_text(value_or(*b, "content", Json("")));
    if (text.empty()) {
      const Json err = value_or(*b, "is_error", Json(false));
      // An empty result is replaced by a fixed text; only a boolean true in is_error selects the
      // failure one.
      text = err.is_boolean() && err.get<bool>() ? kToolFailedText : kEmptyToolResultText;
    }
    out.push_back(Json{{"role", "tool"}, {"tool_call_id", value_or(*b, "tool_use_id", Json(""))}, {"content", text}});
  }
  std::string text = content.is_string() ? content.get<std::string>() : std::string();
  bool picture = false;
  for (const Json* b : blocks) {
    if (type_is(*b, "text")) {
      if (is_text(*b, "text")) text += text_of(*b, "text");
    } else if (type_is(*b, "image")) {
      picture = true;
    }
  }
  // The picture itself is not passed on. One note stands for all images of the message, on its own
  // line after any text.
  if (picture) {
    if (!text.empty()) text += '\n';
    text += kPictureNote;
  }
  // A message holding nothing but tool results adds no user message.
  if (!text.empty()) out.push_back(Json{{"role", "user"}, {"content", text}});
}

}  // namespace

std::string content_to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& el : value) {
      if (!type_is(el, "text") || !is_text(el, "text")) continue;
      // The flag, not an empty out, decides on the line break, so an empty first text still
      // counts: "" and "a" give a break followed by "a". convert_message, by contrast, joins text
      // blocks with nothing between them.
      if (!first) out += '\n';
      out += text_of(el, "text");
      first = false;
    }
    return out;
  }
  if (value.is_object() && type_is(value, "text") && is_text(value, "text")) return text_of(value, "text");
  return {};
}

Json named_tool_choice(const std::string& name) {
  return Json{{"type", "function"}, {"function", Json{{"name", name}}}};
}

Json to_openai_tools(const Json& tools) {
  Json out = Json::array();
  if (!tools.is_array()) return out;
  for (const auto& t : tools) {
    if (!is_text(t, "name")) continue;
    // A tool without a schema is declared as an object with no properties.
    Json params = t.contains("input_schema") ? t["input_schema"]
                                             : Json{{"type", "object"}, {"properties", Json::object()}};
    out.push_back(Json{{"type", "function"},
                       {"function", Json{{"name", text_of(t, "name")},
                                         {"description", is_text(t, "description") ? text_of(t, "description") : ""},
                                         {"parameters", std::move(params)}}}});
  }
  return out;
}

Json to_openai_request(const Json& source) {
  const Json& src = source;
  Json out = Json::object();
  out["model"] = value_or(src, "model", Json(""));
  Json messages = Json::array();
  if (src.is_object() && src.contains("system")) {
    const std::string sys = content_to_text(src["system"]);
    // Trimming serves the blank test only; the system text is sent with its spaces intact.
    if (!trim_ws(sys).empty()) messages.push_back(Json{{"role", "system"}, {"content", sys}});
  }
  if (src.is_object()) {
    auto it = src.find("messages");
    if (it != src.end() && it->is_array()) {
      // The rewritten messages are used when unique_call_ids returns some, otherwise the source
      // array.
      const std::optional<Json> unique = unique_call_ids(*it);
      for (const auto& m : unique ? *unique : *it) convert_message(m, messages);
    }
  }
  out["messages"] = std::move(messages);
  if (src.is_object()) {
    if (auto it = src.find("tools"); it != src.end() && it->is_array()) {
      Json tools = to_openai_tools(*it);
      if (!tools.empty()) out["tools"] = std::move(tools);
    }
    // The API refuses tool_choice without tools, so it is looked at only once tools were written.
    // An unlisted type leaves the field out.
    if (out.contains("tools")) {
      auto it = src.find("tool_choice");
      if (it != src.end() && is_text(*it, "type")) {
        const std::string& type = text_of(*it, "type");
        if (type == "auto") out["tool_choice"] = "auto";
        else if (type == "none") out["tool_choice"] = "none";
        else if (type == "any") out["tool_choice"] = "required";
        else if (type == "tool" && is_text(*it, "name")) out["tool_choice"] = named_tool_choice(text_of(*it, "name"));
      }
    }
    if (auto it = src.find("temperature"); it != src.end()) out["temperature"] = *it;
    if (auto it = src.find("top_p"); it != src.end()) out["top_p"] = *it;
    if (auto it = src.find("stop_sequences"); it != src.end() && it->is_array() && !it->empty()) out["stop"] = *it;
  }
  const Json stream = value_or(src, "stream", Json(false));
  // Anything but a boolean true, such as the string "true", turns streaming off.
  out["stream"] = stream.is_boolean() && stream.get<bool>();
  return out;
}

}  // namespace velmo::providers
