#pragma once
// Reading a command's arguments by key. Every failure is the whole answer text:
// "invalid args `{key}` for command `{command}`: {detail}".
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/invocation.h"

namespace velmo {

// One argument a command declares: its key, the kind of value it takes and whether it must be
// there. An optional argument that is absent or null is "not given".
enum class ArgType : uint8_t {
  text,       // std::string
  boolean,    // bool
  u16,        // uint16_t
  u64,        // uint64_t
  text_list,  // std::vector<std::string> (optional only)
  value,      // any JSON value, unchanged (required only)
  settings,   // the settings record, read by deserialize_settings (required only)
};
struct ArgSpec {
  std::string_view name;
  ArgType type = ArgType::text;
  bool required = true;
};

class Args {
 public:
  Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  [[nodiscard]] std::expected<bool, std::string> boolean(std::string_view key) const;
  [[nodiscard]] std::expected<uint16_t, std::string> u16(std::string_view key) const;
  [[nodiscard]] std::expected<uint64_t, std::string> u64(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<uint64_t>, std::string> optional_u64(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::vector<std::string>>, std::string> optional_text_list(std::string_view key) const;
  // Any JSON value, taken unchanged.
  [[nodiscard]] std::expected<Json, std::string> value(std::string_view key) const;

  // A record read by its own reader; the reader's failure text becomes the detail.
  template <class T>
  [[nodiscard]] std::expected<T, std::string> record(std::string_view key,
                                                     const std::function<std::expected<T, std::string>(const Json&)>& read) const {
    auto v = required(key);
    if (!v) return std::unexpected(v.error());
    auto r = read(**v);
    if (!r) return std::unexpected(wrap(key, r.error()));
    return r;
  }

  std::string_view command() const { return command_; }

 private:
  // The value under `key`: nullptr when absent (or null) for an optional argument; an error when
  // the payload is bytes or a required key is missing.
  [[nodiscard]] std::expected<const Json*, std::string> lookup(std::string_view key, bool optional) const;
  [[nodiscard]] std::expected<const Json*, std::string> required(std::string_view key) const;
  std::string wrap(std::string_view key, std::string_view detail) const;

  std::string_view command_;
  const Payload& payload_;
};

// serde-style descriptions of a JSON value for conversion messages: "integer `5`", "string \"x\"",
// "boolean `true`", "floating point `1.5`", "null", "sequence", "map".
std::string describe_json(const Json& v);

}  // namespace velmo
