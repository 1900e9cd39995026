#pragma once
// The settings record the window edits, its JSON form (camelCase keys, fixed order) and saving it:
// checks, normalisation, "config.json" with the protected key, the coding CLI's settings file and the
// path guard's extra roots.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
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

// Reads the record from a parsed JSON value. Errors: "missing field `{}`", or
// "invalid type: {}, expected {} at key `{}`" / "invalid value: ..." for a value of the wrong kind.
std::expected<Settings, std::string> deserialize_settings(const nlohmann::json& value);

// The record as one compact object with its 13 keys in order; absent or non-finite prices are null.
nlohmann::ordered_json serialize_settings(const Settings& s);

// Checks, normalises and stores the record; answers it as saved. `box` protects the key (tests pass
// one that refuses). The whole read-modify-write runs under the configuration lock.
std::expected<Settings, std::string> save_settings_to_disk(const Settings& s);
std::expected<Settings, std::string> save_settings_to_disk(const Settings& s, platform::SecretBox& box);

}  // namespace velmo
