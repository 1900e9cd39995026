#pragma once
// The settings commands of the window, each as a typed function that takes its already-extracted
// arguments. The dispatcher's rows (all run now, on the window's loop):
//
// | command        | keys (in extraction order, type)                                   | answer                    |
// |----------------|--------------------------------------------------------------------|---------------------------|
// | load_settings  | —                                                                  | Settings object, or null  |
// | save_settings  | "settings" (Settings record; pass the JSON value as given)         | the saved Settings object |
// | emoji_state    | —                                                                  | {slots, images}           |
// | emoji_set      | "slot" (text), "builtin" (optional text), "data" (optional text)   | {slots, images}           |
// | mood_check     | —                                                                  | {daysAway}                |
// | open_external  | "url" (text)                                                       | null                      |
// | build_flavor   | —                                                                  | BuildFlavor + service_host|
//
// Every function answers the success value as JSON or one error text to pass on unchanged.
#include <expected>
#include <optional>
#include <string>

#include "core/settings.h"
#include "platform/opener.h"
#include "protocol/message.h"

namespace velmo {

inline constexpr std::size_t kMaxExternalUrlBytes = 4096;

// `load_settings`: the stored settings, null when nothing was saved yet, or the loader's text.
[[nodiscard]] std::expected<OrderedJson, std::string> load_settings_command();

// `save_settings`: "settings" is read with the Settings reader; a value it refuses answers the
// dispatcher's argument error ("invalid args `settings` for command `save_settings`: {}").
[[nodiscard]] std::expected<OrderedJson, std::string> save_settings_command(const Json& settings);
// The same for a record the dispatcher already read with `deserialize_settings` (core/settings.h).
[[nodiscard]] std::expected<OrderedJson, std::string> save_settings_command(const Settings& settings);

// `emoji_state`: never fails.
[[nodiscard]] std::expected<OrderedJson, std::string> emoji_state_command();

// `emoji_set`.
[[nodiscard]] std::expected<OrderedJson, std::string> emoji_set_command(const std::string& slot,
                                                                        const std::optional<std::string>& builtin,
                                                                        const std::optional<std::string>& data);

// `mood_check`: {"daysAway": n}; the first call of the process stamps "usage.json". Never fails.
[[nodiscard]] std::expected<OrderedJson, std::string> mood_check_command();

// `open_external`: only http/https links up to 4096 bytes, handed to xdg-open (argv, no shell).
[[nodiscard]] std::expected<OrderedJson, std::string> open_external_command(const std::string& url,
                                                                            const platform::OpenerOptions& opener = {});

// `build_flavor`: never fails.
[[nodiscard]] std::expected<OrderedJson, std::string> build_flavor_command();

}  // namespace velmo
