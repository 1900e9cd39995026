/*
 * Reads conversation messages as loosely shaped JSON and answers questions about them: their text,
 * their estimated size, and whether they count as a user's text, a useful reply or an unsigned
 * thinking block. Shapes are checked before use, so missing or mistyped content yields an empty
 * text or false. The conversation estimate sums message estimates, which in turn rest on the
 * extracted text.
 */
#include "agent/messages.h"

#include "core/json.h"
#include "core/text.h"
#include "core/tokens.h"

namespace velmo {

std::string compact_json_text(const Json& value) { return dump_compact(value); }

std::string extract_message_text(const Json& message) {
  if (!message.is_object()) return {};
  auto it = message.find("content");
  if (it == message.end()) return {};
  const Json& content = *it;
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  for (const Json& block : content) {
    if (!block.is_object()) continue;
    auto t = block.find("type");
    if (t == block.end() || !t->is_string()) continue;
    const std::string& type = t->get_ref<const std::string&>();
    // Null stands for a missing or non-string field, so a malformed block adds nothing to the
    // text.
    auto str = [&](const char* key) -> const std::string* {
      auto f = block.find(key);
      if (f == block.end() || !f->is_string()) return nullptr;
      return &f->get_ref<const std::string&>();
    };
    if (type == "text") {
      if (auto s = str("text")) out += *s;
    } else if (type == "thinking") {
      if (auto s = str("thinking")) out += *s;
    } else if (type == "tool_use") {
      if (auto s = str("name")) out += *s;
      // The input follows the name directly: name "read" with input {"path":"a"} adds
      // read{"path":"a"}.
      if (auto in = block.find("input"); in != block.end()) out += dump_compact(*in);
    } else if (type == "tool_result") {
      auto c = block.find("content");
      if (c == block.end()) continue;
      if (c->is_string()) {
        out += c->get_ref<const std::string&>();
      } else if (c->is_array()) {
        // Inner blocks are not filtered by type; one with a string "text" counts, others are
        // skipped.
        for (const Json& inner : *c) {
          if (!inner.is_object()) continue;
          auto tx = inner.find("text");
          if (tx != inner.end() && tx->is_string()) out += tx->get_ref<const std::string&>();
        }
      }
    }
  }
  return out;
}

uint64_t message_estimate(const Json& message) { return estimate_tokens(extract_message_text(message)) + 8; }

// With text estimates of 10, 0 and 5 the total is 18 + 8 + 13 = 39. A `from` at or past the end
// gives 0.
uint64_t conversation_estimate(const std::vector<Message>& messages, size_t from) {
  uint64_t total = 0;
  for (size_t i = from; i < messages.size(); ++i) total += message_estimate(messages[i]);
  return total;
}

// Tool results also travel under the role "user", so the role alone is not enough: an array that
// starts with a tool_result is rejected.
bool is_user_text_message(const Json& message) {
  if (!message.is_object()) return false;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string() || role->get_ref<const std::string&>() != "user") return false;
  auto content = message.find("content");
  if (content == message.end()) return false;
  if (content->is_string()) return true;
  if (!content->is_array() || content->empty()) return false;
  const Json& first = content->front();
  if (!first.is_object()) return false;
  auto t = first.find("type");
  return t != first.end() && t->is_string() && t->get_ref<const std::string&>() == "text";
}

bool assistant_says_something(const Json& message) {
  if (!message.is_object()) return false;
  auto content = message.find("content");
  if (content == message.end()) return false;
  if (content->is_string()) return !trim_ws(content->get_ref<const std::string&>()).empty();
  if (!content->is_array()) return false;
  for (const Json& b : *content) {
    if (!b.is_object()) continue;
    auto t = b.find("type");
    if (t == b.end() || !t->is_string()) continue;
    const std::string& type = t->get_ref<const std::string&>();
    if (type == "tool_use") return true;
    // Thinking does not count, so a message holding only thinking blocks ends up false.
    if (type != "text") continue;
    auto text = b.find("text");
    if (text != b.end() && text->is_string() && !trim_ws(text->get_ref<const std::string&>()).empty()) return true;
  }
  return false;
}

bool is_unsigned_thinking(const Json& block) {
  // The object test comes first because value() works only on objects.
  if (!block.is_object() || block.value("type", "") != "thinking") return false;
  auto sig = block.find("signature");
  return sig == block.end() || !sig->is_string() || sig->get_ref<const std::string&>().empty();
}

}  // namespace velmo
