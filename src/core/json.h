#pragma once
// Strict JSON reading and the two JSON writers.
//
// The reader accepts exactly standard JSON: between tokens only space, tab, CR and LF are white
// space, no byte-order mark, no comments, no trailing commas, nothing but white space after the
// value (unless asked), at most 127 levels of nested arrays and objects. Its faults read
// "{description} at line {line} column {column}", e.g. "trailing comma at line 3 column 1", which
// is the wording the configuration readers show the user.
//
// Positions: lines are 1-based. A column is a 1-based count of BYTES on its line (not characters:
// a Chinese character before the fault advances it by 3). Bytes are what the reader sees, they stay
// well defined when the input is not valid UTF-8, and a byte column is what editors' "go to byte"
// and hex views point at. A fault noticed on reaching a byte points at that byte; a fault noticed
// after the fact (end of input, a bad escape, a number out of range, a duplicate key) points at the
// last byte read, so an input that ends right after a line break reports column 0 of the next line
// ("EOF while parsing a value at line 1 column 0" for an empty text).
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmo {

// The same aliases as protocol/message.h (a repeated alias of the same type is allowed).
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kJsonMaxDepth = 127;

struct JsonReadError {
  std::string message;      // "{description} at line {line} column {column}"
  std::string description;  // e.g. "expected `,` or `]`", "duplicate field `model`"
  std::size_t line = 0;     // 1-based
  std::size_t column = 0;   // 1-based byte column; 0 = before the first byte of the line
};

struct JsonReadOptions {
  // Off: a key repeated within one object keeps its later value (the earlier position in an
  // OrderedJson). On: a repeat is the fault "duplicate field `{key}`", reported at the repeated key.
  bool reject_duplicate_keys = false;
  // With reject_duplicate_keys: when set, only keys for which this answers a field name count, and
  // the answer is the name checked and shown, so two spellings of one field (a record field and its
  // older alias) clash with each other. `depth` is the nesting level of the object holding the key:
  // 1 for a top-level object, 2 for an object inside it or inside a top-level array, and so on.
  // Unset: every key of every object counts under its own name.
  std::function<std::optional<std::string>(std::size_t depth, std::string_view key)> duplicate_field;
  // Off: anything but white space after the value is "trailing characters". On: the reader stops
  // after the value (see parse_json_prefix for where).
  bool allow_trailing_characters = false;
  // Deepest accepted nesting of arrays and objects; one more is "recursion limit exceeded".
  // Values above 1000 are treated as 1000 (the reader recurses once per level).
  std::size_t max_depth = kJsonMaxDepth;
};

[[nodiscard]] std::expected<Json, JsonReadError> parse_json_strict(std::string_view text, const JsonReadOptions& options = {});
// The same, keeping object members in the order of the text.
[[nodiscard]] std::expected<OrderedJson, JsonReadError> parse_json_strict_ordered(std::string_view text,
                                                                                  const JsonReadOptions& options = {});

// Reads one value from the start of `text` (leading white space skipped) and answers it with the
// byte offset just past it; whatever follows is left alone (allow_trailing_characters is implied).
struct JsonPrefix {
  Json value;
  std::size_t end = 0;
};
[[nodiscard]] std::expected<JsonPrefix, JsonReadError> parse_json_prefix(std::string_view text, const JsonReadOptions& options = {});

// A fault of the caller's own (a missing or mistyped field found after a successful read), placed
// at the last byte of the value: the last byte of `text` that is not white space. For a text
// holding one object that is its closing brace. Gives the same message form as the reader.
JsonReadError json_error_at_end(std::string_view text, std::string_view description);

// JSON from outside the process (model answers and streamed tool input, page commands, peers'
// lines) is looked at before it is parsed into a tree: trees are copied, compared and written
// recursively, so a value nested deeper than this is refused as unreadable.
inline constexpr std::size_t kOutsideJsonMaxDepth = 512;

// Whether the arrays and objects of `text` (brackets outside strings) nest at most `max_depth`
// deep. One pass that builds nothing; it does not check that the text is JSON.
bool json_nesting_within(std::string_view text, std::size_t max_depth = kOutsideJsonMaxDepth);

// The lenient parse (Json::parse without exceptions) of outside text: a discarded value when the
// text is not JSON or nests deeper than `max_depth`.
Json parse_outside_json(std::string_view text, std::size_t max_depth = kOutsideJsonMaxDepth);

// Compact text: no white space, UTF-8 kept as it is (only '"', '\\' and control characters are
// escaped), invalid UTF-8 in strings replaced by U+FFFD instead of failing.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// Settings-file text: two-space indentation, one member or element per line, ": " between key and
// value, "[]" and "{}" for empty containers, no line break at the end; UTF-8 as in dump_compact.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// The string member `key` of an object; the empty text when `value` is no object or the member is
// missing or not a string.
std::string json_string_member(const Json& value, std::string_view key);

}  // namespace velmo

// fmt::format("配置文件损坏：{}", error) shows the message.
template <>
struct fmt::formatter<velmo::JsonReadError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const velmo::JsonReadError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
