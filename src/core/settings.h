#pragma once
// The settings record the window edits, its JSON form (camelCase keys, fixed order) and saving it:
// checks, normalisation, "config.json" with the protected key, the coding CLI's settings file and the
// path guard's extra roots.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmo::platform {
class SecretBox;
}

namespace velmo {

inline constexpr std::uint64_t kContextWindowMin = 1;
inline constexpr std::uint64_t kContextWindowMax = 2'000'000;

struct Settings {
  std::string base_url;  // "baseUrl" (required)
  std::string api_key;   // "apiKey" (required), plain text
  std::string model;     // "model" (required)
  std::string backend = "native";
  std::string provider;
  std::optional<double> price_in_per_mtok;
  std::optional<double> price_out_per_mtok;
  std::optional<std::uint64_t> context_window;
  std::string api_format = "anthropic";
  std::string theme = "dark";
  std::vector<std::string> extra_roots;
  bool auto_approve = true;
  std::string permission_mode;
  // Whether the record carried "extraRoots" at all. A save whose list normalises to nothing clears
  // the stored folders only when the list was given; without the key the stored folders stay.
  bool extra_roots_given = false;

  bool operator==(const Settings&) const = default;
};

// The record's fields in their fixed order, each under its window key (camelCase) and its key in
// "config.json" (snake_case). The stored key may also be found under an older name.
enum class SettingsField : std::uint8_t {
  base_url, api_key, model, backend, provider, price_in, price_out, context_window,
  api_format, theme, extra_roots, auto_approve, permission_mode,
};
struct SettingsFieldRow {
  SettingsField field;
  std::string_view window_key;
  std::string_view stored_key;
  std::string_view stored_alias;  // older stored name, "" when none
  bool required;
};
std::span<const SettingsFieldRow> settings_fields();

// The fields of `s` as JSON, one per row (prices and the window size: null when absent).
nlohmann::ordered_json settings_field_json(const Settings& s, SettingsField field);

// Reads the record's fields from an object under one of the two key sets. The window form names the
// offending value in type errors ("string \"x\"", "integer `-1`") and calls a negative window size
// an invalid value; the stored form names only the kind and also takes a key under its older name
// (both names at once: "duplicate field"). Unknown keys are skipped.
enum class SettingsKeys : std::uint8_t { window, stored };
[[nodiscard]] std::expected<Settings, std::string> read_settings_fields(const nlohmann::json& value, SettingsKeys keys,
                                                          std::string_view record_name);

// Reads the record from a parsed JSON value. Errors: "missing field `{}`", or
// "invalid type: {}, expected {} at key `{}`" / "invalid value: ..." for a value of the wrong kind.
[[nodiscard]] std::expected<Settings, std::string> deserialize_settings(const nlohmann::json& value);

// The record as one compact object with its 13 keys in order; absent or non-finite prices are null.
nlohmann::ordered_json serialize_settings(const Settings& s);

// Checks, normalises and stores the record; answers it as saved. `box` protects the key (tests pass
// one that refuses). The whole read-modify-write runs under the configuration lock.
[[nodiscard]] std::expected<Settings, std::string> save_settings_to_disk(const Settings& s);
[[nodiscard]] std::expected<Settings, std::string> save_settings_to_disk(const Settings& s, platform::SecretBox& box);

}  // namespace velmo
