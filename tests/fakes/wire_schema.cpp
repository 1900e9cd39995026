/*
 * Checks a JSON request body against the rules of the Anthropic Messages and OpenAI chat
 * completions APIs and returns the first fault found, worded as a service error, or nothing.
 * Functions starting with a_ serve the first API and those with o_ the second. Both entry points
 * work inwards: top-level keys and types, then tools, then each message, and last a pass over the
 * whole conversation that pairs tool calls with results. That order must stay, since later steps
 * read members without checking them again. Nothing is kept between calls.
 */
#include "fakes/wire_schema.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string_view>
#include <vector>

namespace velmo::fakes {

namespace {

using Json = nlohmann::json;
using Fault = std::optional<WireFault>;
using Names = std::initializer_list<std::string_view>;

bool listed(Names names, std::string_view s) { return std::find(names.begin(), names.end(), s) != names.end(); }

// The separator goes before each name but the first: "auto" and "any" with ", " and a single quote
// give 'auto', 'any'.
std::string join(Names names, std::string_view sep, std::string_view quote) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += sep;
    out += quote;
    out += n;
    out += quote;
  }
  return out;
}

// The pointer refers into `obj` and is valid only while that value lives unchanged. A key holding
// null still gives a pointer, while a value that is not an object gives nullptr.
const Json* find(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing, null or non-text value all become the empty string, so callers can compare the result
// directly without testing for each case.
std::string text_of(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

enum class Kind { string, integer, number, boolean, object, list };

// The kinds overlap: 3 is both an integer and a number, while 3.0 is only a number. No kind
// accepts null.
bool is(const Json& v, Kind k) {
  switch (k) {
    case Kind::string: return v.is_string();
    case Kind::integer: return v.is_number_integer();
    case Kind::number: return v.is_number();
    case Kind::boolean: return v.is_boolean();
    case Kind::object: return v.is_object();
    case Kind::list: return v.is_array();
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Anthropic Messages: pydantic-style texts, paths joined with "." and the block's type named.

std::string a_at(const std::string& path, std::string_view key) {
  // An empty path stands for the request itself, so "model" stays "model", while "messages.0" and
  // "role" give "messages.0.role".
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

Fault a_fault(const std::string& path, const std::string& what) {
  // A fault of the whole body has no path, so the leading "path: " is dropped.
  return WireFault{path.empty() ? what : path + ": " + what, path, ""};
}

const char* a_kind_text(Kind k) {
  switch (k) {
    case Kind::string: return "Input should be a valid string";
    case Kind::integer: return "Input should be a valid integer";
    case Kind::number: return "Input should be a valid number";
    case Kind::boolean: return "Input should be a valid boolean";
    case Kind::object: return "Input should be a valid dictionary";
    case Kind::list: return "Input should be a valid list";
  }
  return "";
}

// Keys outside `allowed` first, then missing `required` ones, each in key order.
Fault a_keys(const Json& obj, const std::string& path, Names allowed, Names required) {
  // `obj` must already be known to be an object, because it.key() throws for other values. When a
  // body has both an extra key and a missing one, the extra key is reported.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!listed(allowed, it.key())) return a_fault(a_at(path, it.key()), "Extra inputs are not permitted");
  for (std::string_view k : required)
    if (!obj.contains(k)) return a_fault(a_at(path, k), "Field required");
  return std::nullopt;
}

// The value under `key`, when present, is of kind `k`.
Fault a_type(const Json& obj, const std::string& path, std::string_view key, Kind k) {
  // An absent key passes, since a_keys is what decides which keys are required. A key that is
  // present with null fails.
  const Json* v = find(obj, key);
  if (v && !is(*v, k)) return a_fault(a_at(path, key), a_kind_text(k));
  return std::nullopt;
}

// The blocks a message may hold; system texts and tool results hand a_block shorter lists. Each
// name here needs its own branch there, because the code after the last branch takes whatever is
// left.
const Names kAnthropicBlockTypes = {"text", "image", "tool_use", "tool_result", "thinking", "redacted_thinking"};

// Checks one content block: first its tag, then the keys and types that belong to that tag.
// `types` limits which tags are accepted at this place, so the same function serves messages,
// system texts and the content of tool results.
Fault a_block(const Json& b, const std::string& path, Names types) {
  if (!b.is_object()) return a_fault(path, a_kind_text(Kind::object));
  const Json* type = find(b, "type");
  // Without a readable tag there is no type name to add, so the fault carries the path of the
  // block itself.
  if (!type || !type->is_string()) return a_fault(path, "Unable to extract tag using discriminator 'type'");
  const std::string t = type->get<std::string>();
  if (!listed(types, t))
    return a_fault(path, "Input tag '" + t + "' found using 'type' does not match any of the expected tags: " +
                             join(types, ", ", "'"));
  // From here on paths include the tag. A call without an id in the second block of the first
  // message is reported at "messages.0.content.1.tool_use.id".
  const std::string p = a_at(path, t);
  if (t == "text") {
    if (auto f = a_keys(b, p, {"type", "text", "cache_control", "citations"}, {"text"})) return f;
    // cache_control and citations are accepted as keys, but their values are not looked at.
    return a_type(b, p, "text", Kind::string);
  }
  if (t == "image") {
    if (auto f = a_keys(b, p, {"type", "source", "cache_control"}, {"source"})) return f;
    // The source must be proven an object before its own keys are walked below.
    if (auto f = a_type(b, p, "source", Kind::object)) return f;
    const Json& src = b["source"];
    const std::string sp = a_at(p, "source");
    // A missing or non-text type becomes empty here, matches neither form and ends in the tag
    // fault after them.
    const std::string st = text_of(find(src, "type"));
    if (st == "base64") {
      const std::string bp = a_at(sp, "base64");
      if (auto f = a_keys(src, bp, {"type", "media_type", "data"}, {"media_type", "data"})) return f;
      const Names kMedia = {"image/jpeg", "image/png", "image/gif", "image/webp"};
      // A media_type that is not text also lands here, since text_of makes it empty and the empty
      // string is not listed.
      if (!listed(kMedia, text_of(find(src, "media_type"))))
        return a_fault(a_at(bp, "media_type"), "Input should be 'image/jpeg', 'image/png', 'image/gif' or 'image/webp'");
      // Just the type of the data is checked; the base64 is not decoded.
      return a_type(src, bp, "data", Kind::string);
    }
    if (st == "url") {
      const std::string up = a_at(sp, "url");
      if (auto f = a_keys(src, up, {"type", "url"}, {"url"})) return f;
      return a_type(src, up, "url", Kind::string);
    }
    return a_fault(sp, "Input tag '" + st + "' found using 'type' does not match any of the expected tags: 'base64', 'url'");
  }
  if (t == "tool_use") {
    if (auto f = a_keys(b, p, {"type", "id", "name", "input", "cache_control"}, {"id", "name", "input"})) return f;
    if (auto f = a_type(b, p, "id", Kind::string)) return f;
    if (auto f = a_type(b, p, "name", Kind::string)) return f;
    // A tool without arguments still needs an object: {} passes, while null or an empty string
    // fails.
    return a_type(b, p, "input", Kind::object);
  }
  if (t == "tool_result") {
    if (auto f = a_keys(b, p, {"type", "tool_use_id", "content", "is_error", "cache_control"}, {"tool_use_id"})) return f;
    if (auto f = a_type(b, p, "tool_use_id", Kind::string)) return f;
    if (auto f = a_type(b, p, "is_error", Kind::boolean)) return f;
    // Content may be absent or a plain text; anything else, null included, has to be a list.
    if (const Json* c = find(b, "content"); c && !c->is_string()) {
      const std::string cp = a_at(p, "content");
      if (!c->is_array()) return a_fault(cp, a_kind_text(Kind::list));
      // The shorter list of types keeps this recursion one level deep, because a tool result
      // cannot hold another one. A nested path reads like
      // "messages.2.content.0.tool_result.content.1.image".
      for (size_t i = 0; i < c->size(); ++i)
        if (auto f = a_block((*c)[i], a_at(cp, std::to_string(i)), {"text", "image"})) return f;
    }
    return std::nullopt;
  }
  if (t == "thinking") {
    // The signature is required and must be text, but it is not verified.
    if (auto f = a_keys(b, p, {"type", "thinking", "signature"}, {"thinking", "signature"})) return f;
    if (auto f = a_type(b, p, "thinking", Kind::string)) return f;
    return a_type(b, p, "signature", Kind::string);
  }
  // redacted_thinking
  if (auto f = a_keys(b, p, {"type", "data"}, {"data"})) return f;
  // Reached for whichever allowed type has no branch above, which with the present lists is this
  // one alone.
  return a_type(b, p, "data", Kind::string);
}

// Checks the shape of one message without regard to its neighbours. What depends on position, such
// as pairing calls with results, is left to a_conversation.
Fault a_message(const Json& m, const std::string& path) {
  if (!m.is_object()) return a_fault(path, a_kind_text(Kind::object));
  if (auto f = a_keys(m, path, {"role", "content"}, {"role", "content"})) return f;
  const std::string role = text_of(find(m, "role"));
  if (role != "user" && role != "assistant") return a_fault(a_at(path, "role"), "Input should be 'user' or 'assistant'");
  const Json& content = m["content"];
  // Empty text passes at this point, because whether it is allowed depends on where the message
  // stands.
  if (content.is_string()) return std::nullopt;
  if (!content.is_array()) return a_fault(a_at(path, "content"), a_kind_text(Kind::list));
  for (size_t j = 0; j < content.size(); ++j)
    if (auto f = a_block(content[j], a_at(a_at(path, "content"), std::to_string(j)), kAnthropicBlockTypes)) return f;
  return std::nullopt;
}

// Ids of the blocks of `type` in a message's content (key `id_key`).
std::vector<std::string> ids_in(const Json& m, std::string_view type, std::string_view id_key) {
  // Ids keep the order of the blocks, duplicates included. Plain text content has no blocks and so
  // gives an empty list.
  std::vector<std::string> out;
  const Json* content = find(m, "content");
  if (!content || !content->is_array()) return out;
  for (const Json& b : *content)
    if (b.is_object() && text_of(find(b, "type")) == type) out.push_back(text_of(find(b, id_key)));
  return out;
}

// Needs a list whose messages have each passed a_message, since role and content are read here
// without a check. Messages are taken in order, and each is tested for repeated call ids, empty
// content, results without a call and calls without a result, so the earliest message at fault is
// the one reported.
Fault a_conversation(const Json& messages) {
  std::vector<std::string> call_ids;  // every tool_use id so far: the API takes each once
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    const std::string path = "messages." + std::to_string(i);
    if (m["role"] == "assistant" && m["content"].is_array()) {
      for (size_t j = 0; j < m["content"].size(); ++j) {
        const Json& b = m["content"][j];
        if (text_of(find(b, "type")) != "tool_use") continue;
        const std::string id = text_of(find(b, "id"));
        // The search covers earlier messages as well as earlier blocks of this one, and the fault
        // points at the second use of the id.
        if (std::find(call_ids.begin(), call_ids.end(), id) != call_ids.end())
          return a_fault(path + ".content." + std::to_string(j), "`tool_use` ids must be unique");
        call_ids.push_back(id);
      }
    }
    const Json& content = m["content"];
    // Only an assistant message in last place may be empty; an empty user message at the end is
    // still refused.
    const bool last_assistant = i + 1 == messages.size() && m["role"] == "assistant";
    // json's empty() is true for an empty list but false for an empty string, so texts need the
    // second test.
    if (!last_assistant && (content.empty() || (content.is_string() && content.get<std::string>().empty())))
      return a_fault(path, "all messages must have non-empty content except for the optional final assistant message");
    // Results answer the calls of the message right before.
    const std::vector<std::string> results = ids_in(m, "tool_result", "tool_use_id");
    if (!results.empty()) {
      // For the first message, or after one that is not from the assistant, the list of calls is
      // empty, so whatever result stands here is a fault. If the assistant called t1 and the next
      // message answers t2, the text names t2.
      const std::vector<std::string> calls =
          i > 0 && messages[i - 1]["role"] == "assistant" ? ids_in(messages[i - 1], "tool_use", "id")
                                                          : std::vector<std::string>{};
      for (const std::string& id : results)
        if (std::find(calls.begin(), calls.end(), id) == calls.end())
          return a_fault(path, "unexpected `tool_use_id` found in `tool_result` blocks: " + id +
                                   ". Each `tool_result` block must have a corresponding `tool_use` block in the "
                                   "previous message.");
    }
    // What follows looks the other way, from the calls of an assistant message to the results in
    // the next one.
    if (m["role"] != "assistant") continue;
    const std::vector<std::string> calls = ids_in(m, "tool_use", "id");
    if (calls.empty()) continue;
    // All calls must be answered in the single next message, in whatever order: calls a and b may
    // be answered b, a. If only a is there, b is reported missing even when a later message holds
    // it.
    const std::vector<std::string> answered =
        i + 1 < messages.size() && messages[i + 1]["role"] == "user" ? ids_in(messages[i + 1], "tool_result", "tool_use_id")
                                                                     : std::vector<std::string>{};
    std::string missing;
    for (const std::string& id : calls)
      if (std::find(answered.begin(), answered.end(), id) == answered.end()) missing += (missing.empty() ? "" : ", ") + id;
    // The fault points at the message where the results belong, or at the assistant message itself
    // when nothing follows. A call in message 3 is reported at "messages.4" out of five messages,
    // but at "messages.3" out of four.
    if (!missing.empty())
      return a_fault("messages." + std::to_string(i + 1 < messages.size() ? i + 1 : i),
                     "`tool_use` ids were found without `tool_result` blocks immediately after: " + missing +
                         ". Each `tool_use` block must have a corresponding `tool_result` block in the next message.");
  }
  return std::nullopt;
}

// Spells out by hand the pattern quoted in a_tool's fault text, so the two have to change
// together.
bool tool_name_ok(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  // Explicit ranges keep the test to ASCII, whatever the locale, and accept char values below zero
  // without trouble.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

Fault a_tool(const Json& t, const std::string& path) {
  if (!t.is_object()) return a_fault(path, a_kind_text(Kind::object));
  if (auto f = a_keys(t, path, {"name", "description", "input_schema", "cache_control", "type"}, {"name", "input_schema"}))
    return f;
  if (auto f = a_type(t, path, "name", Kind::string)) return f;
  // Reading the name as a string would throw for another type, so the type check has to stay
  // before it.
  if (!tool_name_ok(t["name"].get<std::string>()))
    return a_fault(a_at(path, "name"), "String should match pattern '^[a-zA-Z0-9_-]{1,128}$'");
  if (auto f = a_type(t, path, "description", Kind::string)) return f;
  // The schema must be an object, but what it describes is not examined.
  return a_type(t, path, "input_schema", Kind::object);
}

template <typename Fn>
Fault a_each(const Json& body, std::string_view key, Fn fn) {
  // Runs `fn` on each element of a top-level list and stops at the first fault. The key doubles as
  // the path, so elements are called "tools.0", "tools.1" and so on. An absent list passes; where
  // one is required, a_keys has already said so.
  const Json* list = find(body, key);
  if (!list) return std::nullopt;
  if (!list->is_array()) return a_fault(std::string(key), a_kind_text(Kind::list));
  for (size_t i = 0; i < list->size(); ++i)
    if (auto f = fn((*list)[i], std::string(key) + "." + std::to_string(i))) return f;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// OpenAI chat completions: the error's "param" carries the path ("messages.[1].content").

std::string o_at(const std::string& path, std::string_view key) { return path.empty() ? std::string(key) : path + "." + std::string(key); }
// Gives "messages.[1]" for the second message; adding "content" with o_at makes it
// "messages.[1].content".
std::string o_index(const std::string& path, size_t i) { return path + ".[" + std::to_string(i) + "]"; }

const char* o_kind_name(Kind k) {
  switch (k) {
    case Kind::string: return "a string";
    case Kind::integer: return "an integer";
    case Kind::number: return "a number";
    case Kind::boolean: return "a boolean";
    case Kind::object: return "an object";
    case Kind::list: return "an array";
  }
  return "";
}

// Names the value that was actually sent. The integer test must come before the general number
// test, which is true for integers too: 3 is "an integer" and 0.5 "a decimal".
const char* o_value_name(const Json& v) {
  if (v.is_string()) return "a string";
  if (v.is_number_integer()) return "an integer";
  if (v.is_number()) return "a decimal";
  if (v.is_boolean()) return "a boolean";
  if (v.is_object()) return "an object";
  if (v.is_array()) return "an array";
  // In parsed JSON, null is the one type left.
  return "null";
}

// A text sent as max_tokens gives "Invalid type for 'max_tokens': expected an integer, but got a
// string instead."
Fault o_type_fault(const std::string& path, const Json& v, const std::string& expected) {
  return WireFault{"Invalid type for '" + path + "': expected " + expected + ", but got " + o_value_name(v) + " instead.",
                   path, "invalid_type"};
}

Fault o_keys(const Json& obj, const std::string& path, Names allowed, Names required) {
  // As in a_keys, `obj` must be an object, and an unknown key is reported before a missing one.
  // The wording depends on depth: an unknown key of the request itself and one inside a nested
  // object have different texts.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (listed(allowed, it.key())) continue;
    if (path.empty()) return WireFault{"Unrecognized request argument supplied: " + it.key(), it.key(), ""};
    return WireFault{"Additional properties are not allowed ('" + it.key() + "' was unexpected)", o_at(path, it.key()), ""};
  }
  for (std::string_view k : required)
    if (!obj.contains(k)) {
      // The full path appears in both the text and the param, for example "messages.[0].content".
      const std::string p = o_at(path, k);
      return WireFault{"Missing required parameter: '" + p + "'.", p, "missing_required_parameter"};
    }
  return std::nullopt;
}

Fault o_type(const Json& obj, const std::string& path, std::string_view key, Kind k) {
  // An absent key passes. An explicit null is refused, so "stream": null is answered with "but got
  // null instead".
  const Json* v = find(obj, key);
  if (v && !is(*v, k)) return o_type_fault(o_at(path, key), *v, o_kind_name(k));
  return std::nullopt;
}

// Returning nothing also proves that the value is a string, which callers rely on when they read
// it right after.
Fault o_value(const Json& v, const std::string& path, Names allowed) {
  if (v.is_string() && listed(allowed, v.get<std::string>())) return std::nullopt;
  // A value that is not text is shown as JSON, so the number 5 appears as '5'.
  return WireFault{"Invalid value: '" + (v.is_string() ? v.get<std::string>() : v.dump()) +
                       "'. Supported values are: " + join(allowed, ", ", "'") + ".",
                   path, "invalid_value"};
}

// A message content: a text, or a list of parts of the allowed types.
Fault o_content(const Json& c, const std::string& path, Names part_types) {
  if (c.is_string()) return std::nullopt;
  if (!c.is_array()) return o_type_fault(path, c, "one of a string or array of objects");
  for (size_t i = 0; i < c.size(); ++i) {
    const Json& part = c[i];
    const std::string pp = o_index(path, i);
    if (!part.is_object()) return o_type_fault(pp, part, "an object");
    // The first pass allows the keys of both part types, because the tag is not yet known. Once it
    // is, the check in its branch is stricter: a text part that also has image_url gets through
    // here and fails there.
    if (auto f = o_keys(part, pp, {"type", "text", "image_url"}, {"type"})) return f;
    if (auto f = o_value(part["type"], o_at(pp, "type"), part_types)) return f;
    const std::string t = part["type"].get<std::string>();
    if (t == "text") {
      if (auto f = o_keys(part, pp, {"type", "text"}, {"text"})) return f;
      if (auto f = o_type(part, pp, "text", Kind::string)) return f;
    } else {
      // Callers allow just "text" and "image_url", so this branch can take the second for granted.
      // A third part type would need a branch of its own.
      if (auto f = o_keys(part, pp, {"type", "image_url"}, {"image_url"})) return f;
      const std::string ip = o_at(pp, "image_url");
      if (!part["image_url"].is_object()) return o_type_fault(ip, part["image_url"], "an object");
      if (auto f = o_keys(part["image_url"], ip, {"url", "detail"}, {"url"})) return f;
      // The url is accepted as whatever text it is; neither its form nor the detail member is
      // checked.
      if (auto f = o_type(part["image_url"], ip, "url", Kind::string)) return f;
    }
  }
  return std::nullopt;
}

// Once this passes, the id is known to be a string, which o_conversation depends on when it
// collects the ids.
Fault o_tool_call(const Json& call, const std::string& path) {
  if (!call.is_object()) return o_type_fault(path, call, "an object");
  if (auto f = o_keys(call, path, {"id", "type", "function"}, {"id", "type", "function"})) return f;
  if (auto f = o_type(call, path, "id", Kind::string)) return f;
  if (auto f = o_value(call["type"], o_at(path, "type"), {"function"})) return f;
  const std::string fp = o_at(path, "function");
  if (!call["function"].is_object()) return o_type_fault(fp, call["function"], "an object");
  if (auto f = o_keys(call["function"], fp, {"name", "arguments"}, {"name", "arguments"})) return f;
  if (auto f = o_type(call["function"], fp, "name", Kind::string)) return f;
  // Arguments travel as a string that holds JSON, so an object sent directly is refused. The
  // string itself is not parsed.
  return o_type(call["function"], fp, "arguments", Kind::string);
}

Fault o_message(const Json& m, const std::string& path) {
  if (!m.is_object()) return o_type_fault(path, m, "an object");
  // The role is read before the keys are checked, because it decides which keys are allowed.
  const Json* role = find(m, "role");
  if (!role) return WireFault{"Missing required parameter: '" + o_at(path, "role") + "'.", o_at(path, "role"),
                              "missing_required_parameter"};
  if (auto f = o_value(*role, o_at(path, "role"), {"system", "developer", "user", "assistant", "tool"})) return f;
  const std::string r = role->get<std::string>();
  if (r == "system" || r == "developer") {
    // System and developer messages take text alone; a user message may also carry pictures.
    if (auto f = o_keys(m, path, {"role", "content", "name"}, {"content"})) return f;
    return o_content(m["content"], o_at(path, "content"), {"text"});
  }
  if (r == "user") {
    if (auto f = o_keys(m, path, {"role", "content", "name"}, {"content"})) return f;
    return o_content(m["content"], o_at(path, "content"), {"text", "image_url"});
  }
  if (r == "tool") {
    if (auto f = o_keys(m, path, {"role", "content", "tool_call_id"}, {"content", "tool_call_id"})) return f;
    // Both the presence and the type of the id matter later, as o_conversation reads it unchecked.
    if (auto f = o_type(m, path, "tool_call_id", Kind::string)) return f;
    return o_content(m["content"], o_at(path, "content"), {"text"});
  }
  // assistant
  if (auto f = o_keys(m, path, {"role", "content", "name", "tool_calls", "refusal"}, {})) return f;
  // An assistant message may leave out its content, or send null, as long as it has tool_calls.
  // With neither, the content is reported as missing.
  const Json* content = find(m, "content");
  const Json* calls = find(m, "tool_calls");
  if ((!content || content->is_null()) && !calls)
    return WireFault{"Missing required parameter: '" + o_at(path, "content") + "'.", o_at(path, "content"),
                     "missing_required_parameter"};
  if (content && !content->is_null())
    if (auto f = o_content(*content, o_at(path, "content"), {"text"})) return f;
  if (calls) {
    const std::string cp = o_at(path, "tool_calls");
    // A tool_calls member holding null counts as present, so it ends here as a type fault.
    if (!calls->is_array()) return o_type_fault(cp, *calls, "an array");
    // A message without calls has to leave the key out; an empty list is refused.
    if (calls->empty())
      return WireFault{"Invalid 'tool_calls': empty array. Expected an array with minimum length 1, but got an empty "
                       "array instead.",
                       cp, "empty_array"};
    for (size_t i = 0; i < calls->size(); ++i)
      if (auto f = o_tool_call((*calls)[i], o_index(cp, i))) return f;
  }
  return std::nullopt;
}

// Tool messages answer, right after it, every call of the assistant message before them.
Fault o_conversation(const Json& messages) {
  std::set<std::string> open;  // calls of the last assistant message not yet answered
  // Index of the assistant message whose calls are in `open`, kept for the final fault.
  size_t open_at = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    const std::string role = m["role"].get<std::string>();
    if (role == "tool") {
      const std::string id = m["tool_call_id"].get<std::string>();
      // erase() returns 0 when the id was never called, was already answered or belongs to an
      // older message, so a second answer to the same call is a fault too.
      if (!open.erase(id))
        return WireFault{"Invalid parameter: messages with role 'tool' must be a response to a preceeding message with "
                         "'tool_calls'.",
                         o_at(o_index("messages", i), "role"), ""};
      continue;
    }
    // Another kind of message came while calls were still unanswered; the code after the loop
    // reports them. Past this line `open` is empty, so the calls of two assistant messages never
    // mix.
    if (!open.empty()) break;
    if (role == "assistant" && m.contains("tool_calls")) {
      for (const Json& c : m["tool_calls"]) open.insert(c["id"].get<std::string>());
      open_at = i;
    }
  }
  // Reached both after the break and at the end of the list, so a conversation that stops before
  // all answers are in is refused as well. With calls a and b in message 1 and an answer to a
  // alone, the fault names b and points at "messages.[1]".
  if (open.empty()) return std::nullopt;
  std::string missing;
  // The set is sorted, so the ids are listed in that order and not in the order of the calls.
  for (const std::string& id : open) missing += (missing.empty() ? "" : ", ") + id;
  return WireFault{"An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                   "'tool_call_id'. The following tool_call_ids did not have response messages: " + missing,
                   o_index("messages", open_at), ""};
}

// Unlike a_tool, this does not require a schema: parameters may be left out, but must be an object
// when given. The characters of the name are not checked.
Fault o_tool(const Json& t, const std::string& path) {
  if (!t.is_object()) return o_type_fault(path, t, "an object");
  if (auto f = o_keys(t, path, {"type", "function"}, {"type", "function"})) return f;
  if (auto f = o_value(t["type"], o_at(path, "type"), {"function"})) return f;
  const std::string fp = o_at(path, "function");
  if (!t["function"].is_object()) return o_type_fault(fp, t["function"], "an object");
  if (auto f = o_keys(t["function"], fp, {"name", "description", "parameters", "strict"}, {"name"})) return f;
  if (auto f = o_type(t["function"], fp, "name", Kind::string)) return f;
  if (auto f = o_type(t["function"], fp, "description", Kind::string)) return f;
  return o_type(t["function"], fp, "parameters", Kind::object);
}

template <typename Fn>
Fault o_each(const Json& body, std::string_view key, Fn fn) {
  // The counterpart of a_each, with elements named "tools.[0]" and faults that also say what was
  // sent.
  const Json* list = find(body, key);
  if (!list) return std::nullopt;
  if (!list->is_array()) return o_type_fault(std::string(key), *list, "an array");
  for (size_t i = 0; i < list->size(); ++i)
    if (auto f = fn((*list)[i], o_index(std::string(key), i))) return f;
  return std::nullopt;
}

}  // namespace

// Returns the first fault, so the order of the checks decides which one a request with several
// gets: unknown or missing keys, then simple types, system, tools, tool_choice and messages.
std::optional<WireFault> anthropic_request_fault(const Json& body) {
  if (!body.is_object()) return a_fault("", a_kind_text(Kind::object));
  if (auto f = a_keys(body, "",
                      {"max_tokens", "messages", "metadata", "model", "service_tier", "stop_sequences", "stream",
                       "system", "temperature", "thinking", "tool_choice", "tools", "top_k", "top_p"},
                      {"max_tokens", "messages", "model"}))
    return f;
  if (auto f = a_type(body, "", "model", Kind::string)) return f;
  if (auto f = a_type(body, "", "max_tokens", Kind::integer)) return f;
  // The lines above have proven that the member exists and is an integer, which makes this read
  // valid; 0 and negative values are refused.
  if (body["max_tokens"].get<int64_t>() < 1) return a_fault("max_tokens", "Input should be greater than or equal to 1");
  // The first entry spells out std::pair so that the type of the list can be deduced; the bare
  // braces after it convert to that type. An entry moved to the front needs the same.
  for (auto [key, kind] : {std::pair{"stream", Kind::boolean}, {"temperature", Kind::number}, {"top_p", Kind::number},
                           {"top_k", Kind::integer}, {"metadata", Kind::object}, {"thinking", Kind::object},
                           {"tool_choice", Kind::object}, {"service_tier", Kind::string}, {"stop_sequences", Kind::list}})
    if (auto f = a_type(body, "", key, kind)) return f;
  // System is either one text or a list of text blocks; null is neither and is reported as an
  // invalid list.
  if (const Json* sys = find(body, "system"); sys && !sys->is_string()) {
    if (!sys->is_array()) return a_fault("system", a_kind_text(Kind::list));
    for (size_t i = 0; i < sys->size(); ++i)
      if (auto f = a_block((*sys)[i], "system." + std::to_string(i), {"text"})) return f;
  }
  if (auto f = a_each(body, "tools", a_tool)) return f;
  if (const Json* choice = find(body, "tool_choice")) {
    // The loop above has already refused a tool_choice that is not an object, as a_keys needs.
    if (auto f = a_keys(*choice, "tool_choice", {"type", "name", "disable_parallel_tool_use"}, {"type"})) return f;
    const Names kChoices = {"auto", "any", "tool", "none"};
    if (!listed(kChoices, text_of(find(*choice, "type"))))
      return a_fault("tool_choice.type", "Input tag does not match any of the expected tags: " + join(kChoices, ", ", "'"));
  }
  // This also refuses messages that are not a list, so the conversation pass gets a list of
  // well-formed messages.
  if (auto f = a_each(body, "messages", a_message)) return f;
  return a_conversation(body["messages"]);
}

std::optional<WireFault> openai_request_fault(const Json& body) {
  if (!body.is_object()) return o_type_fault("", body, "an object");
  if (auto f = o_keys(body, "",
                      {"frequency_penalty", "logit_bias", "logprobs", "max_completion_tokens", "max_tokens", "messages",
                       "metadata", "model", "n", "parallel_tool_calls", "presence_penalty", "reasoning_effort",
                       "response_format", "seed", "service_tier", "stop", "store", "stream", "stream_options",
                       "temperature", "tool_choice", "tools", "top_logprobs", "top_p", "user"},
                      {"messages", "model"}))
    return f;
  // The model must be text, but no list of known names is applied.
  if (auto f = o_type(body, "", "model", Kind::string)) return f;
  for (auto [key, kind] : {std::pair{"stream", Kind::boolean}, {"temperature", Kind::number}, {"top_p", Kind::number},
                           {"max_tokens", Kind::integer}, {"max_completion_tokens", Kind::integer},
                           {"n", Kind::integer}, {"stream_options", Kind::object}, {"user", Kind::string}})
    if (auto f = o_type(body, "", key, kind)) return f;
  // Null is accepted here, unlike for the members in the loop above, and the elements of a list
  // are not checked.
  if (const Json* stop = find(body, "stop"); stop && !stop->is_string() && !stop->is_array() && !stop->is_null())
    return o_type_fault("stop", *stop, "one of a string or array of strings");
  if (auto f = o_each(body, "tools", o_tool)) return f;
  if (const Json* choice = find(body, "tool_choice")) {
    // The choice is either one of three words or an object naming one function; other types, null
    // included, are refused.
    if (choice->is_string()) {
      if (auto f = o_value(*choice, "tool_choice", {"none", "auto", "required"})) return f;
    } else if (choice->is_object()) {
      if (auto f = o_keys(*choice, "tool_choice", {"type", "function"}, {"type", "function"})) return f;
      if (auto f = o_value((*choice)["type"], "tool_choice.type", {"function"})) return f;
      if (!(*choice)["function"].is_object()) return o_type_fault("tool_choice.function", (*choice)["function"], "an object");
      // Just the presence of the name is checked, not whether a tool of that name is in the
      // request.
      if (auto f = o_keys((*choice)["function"], "tool_choice.function", {"name"}, {"name"})) return f;
    } else {
      return o_type_fault("tool_choice", *choice, "one of a string or object");
    }
  }
  if (auto f = o_each(body, "messages", o_message)) return f;
  // Comes after o_each, which has proven that this is a list; a request without messages never
  // gets this far because the key is required.
  if (body["messages"].empty())
    return WireFault{"Invalid 'messages': empty array. Expected an array with minimum length 1, but got an empty array "
                     "instead.",
                     "messages", "empty_array"};
  return o_conversation(body["messages"]);
}

std::string anthropic_fault_body(const WireFault& fault) {
  // This error format has no separate place for a path, so param and code are not used; the path
  // is already part of the message.
  return Json{{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", fault.message}}}}.dump();
}

// Empty param and code are sent as null, so both keys are present whatever the fault. An unknown
// top-level key, for example, gives its name as param and null as code.
std::string openai_fault_body(const WireFault& fault) {
  return Json{{"error",
               {{"message", fault.message},
                {"type", "invalid_request_error"},
                {"param", fault.param.empty() ? Json(nullptr) : Json(fault.param)},
                {"code", fault.code.empty() ? Json(nullptr) : Json(fault.code)}}}}
      .dump();
}

}  // namespace velmo::fakes
