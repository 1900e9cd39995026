#pragma once
// Picture slots: the twelve places of the window that show a small picture. Each holds nothing (the
// default), the name of a built-in picture, or "custom:{mime}" for an uploaded PNG or JPEG kept in
// "app-data/emoji/{slot}.{png|jpg}". The choices live in "app-data/emoji.json".
#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmo {

inline constexpr std::array<std::string_view, 12> kPictureSlots = {
    "boot", "screen_logo", "status_cat", "empty_cat", "working", "working_slow",
    "waiting", "done", "error", "mic", "mood_sleep", "mood_away"};
inline constexpr std::size_t kMaxPictureBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxBuiltinNameBytes = 64;

bool is_picture_slot(std::string_view slot);

// "app-data/emoji/{slot}.{extension}".
std::filesystem::path emoji_file_path(std::string_view slot, std::string_view extension);

// The slot map of "emoji.json"; empty on any failure.
std::map<std::string, std::string> load_emoji_store();

// {"slots": {...}, "images": {...}}: the choices, and each uploaded picture as a data URL.
nlohmann::ordered_json build_emoji_state();

// Changes one slot: an upload ("data", a base64 data URL of a PNG or JPEG up to 2 MiB), a built-in
// name ("builtin"), or neither (back to the default). Answers the new state or one error text.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> emoji_set(std::string_view slot,
                                                                           const std::optional<std::string>& builtin,
                                                                           const std::optional<std::string>& data);

}  // namespace velmo
