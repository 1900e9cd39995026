/*
 * Reads a command's arguments out of its JSON payload as C++ values, with failures returned as
 * text. The typed readers share one path: lookup finds the value, the reader checks its JSON type
 * without converting between kinds, and wrap puts key and command around the detail. Args keeps
 * only a view of the command name and a reference to the payload, so both must outlive it; the
 * readers hand out copies.
 */
#include "app/args.h"

#include <fmt/format.h>

namespace velmo {

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    // dump adds the quotes and escapes. The replace handler matters because the default one throws
    // on invalid UTF-8, which would turn an error message into an exception.
    case Json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

namespace {

// For a value of the wrong kind; invalid_value is for an integer outside the range. For u16, "5"
// in quotes fails here, 70000 fails there.
std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}
std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json(v), expected);
}

// An unsigned integer no larger than `max`, or the conversion message.
std::expected<uint64_t, std::string> to_unsigned(const Json& v, uint64_t max, std::string_view name) {
  // This test has to come first, since is_number_integer is also true for unsigned numbers. Parsed
  // JSON stores non-negative integers as unsigned, which leaves the negative ones for the second
  // test. A float such as 5.0 is refused as a wrong type even though it is whole.
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n > max) return std::unexpected(invalid_value(v, name));
    return n;
  }
  if (v.is_number_integer()) return std::unexpected(invalid_value(v, name));  // negative
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

std::string Args::wrap(std::string_view key, std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

// Success has two forms, a pointer into the payload or nullptr for "not given", so optional
// readers test first the expected and then the pointer. A bytes payload is an error even for an
// optional key.
std::expected<const Json*, std::string> Args::lookup(std::string_view key, bool optional) const {
  if (payload_.bytes)
    return std::unexpected(wrap(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  const Json& j = payload_.json;
  const Json* found = nullptr;
  // A payload that is not an object counts as having no keys: an optional argument is then not
  // given, a required one is missing.
  if (j.is_object()) {
    auto it = j.find(key);
    if (it != j.end()) found = &*it;
  }
  if (!found) {
    if (optional) return nullptr;
    return std::unexpected(wrap(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  // Null means "not given" only for optional arguments. For a required one it is returned as
  // found, so text() answers "invalid type: null, expected a string".
  if (optional && found->is_null()) return nullptr;
  return found;
}

std::expected<const Json*, std::string> Args::required(std::string_view key) const { return lookup(key, false); }

std::expected<std::string, std::string> Args::text(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(wrap(key, invalid_type(**v, "a string")));
  return (*v)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> Args::optional_text(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string>{};
  if (!(*v)->is_string()) return std::unexpected(wrap(key, invalid_type(**v, "a string")));
  return std::optional<std::string>((*v)->get<std::string>());
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(wrap(key, invalid_type(**v, "a boolean")));
  return (*v)->get<bool>();
}

std::expected<uint16_t, std::string> Args::u16(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  auto n = to_unsigned(**v, 0xFFFF, "u16");
  if (!n) return std::unexpected(wrap(key, n.error()));
  // The cast loses nothing, because to_unsigned has already refused anything above 65535.
  return static_cast<uint16_t>(*n);
}

std::expected<uint64_t, std::string> Args::u64(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  // With this maximum the range test cannot fail, so only negative numbers and other types are
  // refused.
  auto n = to_unsigned(**v, UINT64_MAX, "u64");
  if (!n) return std::unexpected(wrap(key, n.error()));
  return *n;
}

std::expected<std::optional<uint64_t>, std::string> Args::optional_u64(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<uint64_t>{};
  auto n = to_unsigned(**v, UINT64_MAX, "u64");
  if (!n) return std::unexpected(wrap(key, n.error()));
  return std::optional<uint64_t>(*n);
}

// All or nothing: ["a", 3] fails on the 3 and the "a" already read is discarded. An empty array
// gives an empty list, which stays distinct from an argument not given.
std::expected<std::optional<std::vector<std::string>>, std::string> Args::optional_text_list(
    std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::vector<std::string>>{};
  if (!(*v)->is_array()) return std::unexpected(wrap(key, invalid_type(**v, "a sequence")));
  std::vector<std::string> out;
  out.reserve((*v)->size());
  for (const auto& e : **v) {
    if (!e.is_string()) return std::unexpected(wrap(key, invalid_type(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Makes no type check, so an explicit null is a valid value here; only a missing key or a bytes
// payload fails.
std::expected<Json, std::string> Args::value(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  return **v;
}

}  // namespace velmo
