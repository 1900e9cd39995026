/*
 * Builds the request body by copying known keys into new JSON values, so keys outside the lists
 * fall away. to_anthropic_request filters the top level, gives repeated tool call ids new names
 * through unique_call_ids, then reduces messages, system blocks and tools level by level. Unknown
 * block types and values of an unexpected shape pass through as they are. The source is not
 * changed.
 */
#include "providers/wire_request.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "providers/openai_request.h"

namespace velmo::providers {

namespace {

using Keys = std::initializer_list<std::string_view>;

// Request body keys of the Messages API that this client may send.
constexpr std::array<std::string_view, 14> kBodyKeys = {
    "max_tokens", "messages", "metadata",    "model", "service_tier", "stop_sequences", "stream",
    "system",     "temperature", "thinking", "tool_choice", "tools",  "top_k",          "top_p"};

// Absent keys stay absent and are not written as null. Callers test for an object first, because a
// non-object would come out as {}.
Json only(const Json& obj, Keys keys) {
  Json out = Json::object();
  for (std::string_view k : keys)
    if (auto it = obj.find(k); it != obj.end()) out[std::string(k)] = *it;
  return out;
}

const std::string* type_of(const Json& block) {
  auto it = block.find("type");
  return it != block.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Declared early because a tool_result holds blocks of its own, so this and reduce_blocks call
// each other.
Json reduce_block(const Json& block);

// A list of blocks element by element; any other value unchanged.
Json reduce_blocks(const Json& value) {
  if (!value.is_array()) return value;
  Json out = Json::array();
  for (const Json& b : value) out.push_back(reduce_block(b));
  return out;
}

Json reduce_source(const Json& source) {
  if (!source.is_object()) return source;
  const std::string* type = type_of(source);
  if (type && *type == "base64") return only(source, {"type", "media_type", "data"});
  if (type && *type == "url") return only(source, {"type", "url"});
  return source;
}

Json reduce_block(const Json& block) {
  if (!block.is_object()) return block;
  const std::string* type = type_of(block);
  if (!type) return block;
  const std::string_view t = *type;
  if (t == "text") return only(block, {"type", "text"});
  if (t == "image") {
    Json out = only(block, {"type", "source"});
    if (auto it = out.find("source"); it != out.end()) *it = reduce_source(*it);
    return out;
  }
  if (t == "tool_use") return only(block, {"type", "id", "name", "input"});
  if (t == "tool_result") {
    // Bookkeeping keys such as "skipped" end here. Content may be a plain string, which
    // reduce_blocks returns unchanged, or a list whose blocks are reduced in turn.
    Json out = only(block, {"type", "tool_use_id", "content", "is_error"});
    if (auto it = out.find("content"); it != out.end()) *it = reduce_blocks(*it);
    return out;
  }
  if (t == "thinking") return only(block, {"type", "thinking", "signature"});
  if (t == "redacted_thinking") return only(block, {"type", "data"});
  return block;
}

Json reduce_message(const Json& msg) {
  if (!msg.is_object()) return msg;
  Json out = only(msg, {"role", "content"});
  if (auto it = out.find("content"); it != out.end()) {
    // A string needs no reduction; a single block not wrapped in a list is accepted too.
    if (it->is_array())
      *it = reduce_blocks(*it);
    else if (it->is_object())
      *it = reduce_block(*it);
  }
  return out;
}

Json reduce_tool(const Json& tool) {
  if (!tool.is_object()) return tool;
  return only(tool, {"name", "description", "input_schema"});
}

Json map_array(const Json& value, Json (*fn)(const Json&)) {
  if (!value.is_array()) return value;
  Json out = Json::array();
  for (const Json& v : value) out.push_back(fn(v));
  return out;
}

}  // namespace

std::optional<Json> unique_call_ids(const Json& messages) {
  if (!messages.is_array()) return std::nullopt;
  auto blocks_of = [](const Json& m, std::string_view role) -> const Json* {
    if (!m.is_object()) return nullptr;
    auto r = m.find("role");
    auto c = m.find("content");
    if (r == m.end() || !r->is_string() || *r != role || c == m.end() || !c->is_array()) return nullptr;
    return &*c;
  };
  auto text_at = [](const Json& block, const char* key) -> const std::string* {
    if (!block.is_object()) return nullptr;
    auto it = block.find(key);
    return it != block.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  auto is = [](const Json& block, std::string_view type) {
    const std::string* t = block.is_object() ? type_of(block) : nullptr;
    return t && *t == type;
  };
  // Filled in full before any renaming, so a new name cannot clash with an id that comes later in
  // the conversation.
  std::set<std::string> taken;  // every call id of the conversation
  bool repeats = false;
  for (const Json& m : messages)
    if (const Json* content = blocks_of(m, "assistant"))
      for (const Json& b : *content)
        if (const std::string* id = is(b, "tool_use") ? text_at(b, "id") : nullptr) repeats |= !taken.insert(*id).second;
  // Without repeats the messages are not copied, and the caller goes on with its own.
  if (!repeats) return std::nullopt;

  Json out = messages;
  // taken already holds each id, so it cannot show a first use; seen holds the ids passed so far.
  std::set<std::string> seen;
  // A queue per id, because one message may use an id twice; answers then take the sent names in
  // call order.
  std::map<std::string, std::deque<std::string>> sent_as;  // the calls of the message before, by id
  for (Json& m : out) {
    if (const Json* calls = blocks_of(m, "assistant")) {
      sent_as.clear();
      for (size_t j = 0; j < calls->size(); ++j) {
        Json& b = m["content"][j];
        const std::string* id = is(b, "tool_use") ? text_at(b, "id") : nullptr;
        if (!id) continue;
        std::string name = *id;
        if (!seen.insert(*id).second) {
          // For ids a, a and a_2, the second a tries a_2, finds it taken and goes out as a_3. A
          // successful insert also reserves the name.
          for (size_t n = 2; !taken.insert(name = fmt::format("{}_{}", *id, n)).second; ++n) {
          }
        }
        // Must come before the next line: id points into b, so writing the new id there changes
        // what *id reads.
        sent_as[*id].push_back(name);
        b["id"] = name;
      }
    } else if (const Json* answers = blocks_of(m, "user")) {
      for (size_t j = 0; j < answers->size(); ++j) {
        Json& b = m["content"][j];
        const std::string* id = is(b, "tool_result") ? text_at(b, "tool_use_id") : nullptr;
        if (!id) continue;
        auto names = sent_as.find(*id);
        // An answer with no call waiting in the message before keeps its id.
        if (names == sent_as.end() || names->second.empty()) continue;
        b["tool_use_id"] = names->second.front();
        names->second.pop_front();
      }
      // Answers pair only with the directly preceding assistant message, so leftovers must not
      // reach a later one.
      sent_as.clear();
    } else {
      // Plain-text content or another role breaks the pairing as well.
      sent_as.clear();
    }
  }
  return out;
}

Json to_anthropic_request(const Json& source) {
  if (!source.is_object()) return source;
  Json out = Json::object();
  for (auto it = source.begin(); it != source.end(); ++it) {
    const std::string& key = it.key();
    if (std::find(kBodyKeys.begin(), kBodyKeys.end(), key) == kBodyKeys.end()) continue;
    if (key == "messages") {
      // Done on the whole list before each message is reduced, because a call and its answer sit
      // in different messages.
      const std::optional<Json> unique = unique_call_ids(*it);
      out[key] = map_array(unique ? *unique : *it, reduce_message);
    }
    else if (key == "system")
      out[key] = reduce_blocks(*it);
    else if (key == "tools")
      out[key] = map_array(*it, reduce_tool);
    else
      out[key] = *it;
  }
  return out;
}

Json wire_request(const Json& source, bool chat_completions) {
  return chat_completions ? to_openai_request(source) : to_anthropic_request(source);
}

}  // namespace velmo::providers
