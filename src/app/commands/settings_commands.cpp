/*
 * Answers the window's calls for settings, emoji pictures, days away, external links and build
 * details. The settings travel as a Settings record between the JSON of the page and the disk
 * functions, and the raw JSON form of saving joins the typed one after parsing. Failures from
 * loading and saving pass on as text. Opening a link is the one command that checks its input here
 * before acting.
 */
#include "app/commands/settings_commands.h"

#include <fmt/format.h>

#include "core/build_info.h"
#include "core/config.h"
#include "core/picture_slots.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/usage.h"
#include "velmo/ui_build_settings.h"

namespace velmo {

std::expected<OrderedJson, std::string> load_settings_command() {
  auto loaded = load_settings_from_disk();
  if (!loaded) return std::unexpected(loaded.error());
  // Two layers are unwrapped: the outer one holds a load failure, the inner one is empty when
  // there are no settings, which answers null.
  if (!*loaded) return OrderedJson(nullptr);
  return serialize_settings(**loaded);
}

std::expected<OrderedJson, std::string> save_settings_command(const Json& settings) {
  auto record = deserialize_settings(settings);
  if (!record)
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", "settings", "save_settings", record.error()));
  // With a Settings argument this selects the typed overload below, not this function again.
  return save_settings_command(*record);
}

std::expected<OrderedJson, std::string> save_settings_command(const Settings& settings) {
  auto saved = save_settings_to_disk(settings);
  if (!saved) return std::unexpected(saved.error());
  // The answer is built from the record the save returned, not from the argument, so the page sees
  // what the save handed back.
  return serialize_settings(*saved);
}

std::expected<OrderedJson, std::string> emoji_state_command() { return build_emoji_state(); }

std::expected<OrderedJson, std::string> emoji_set_command(const std::string& slot,
                                                          const std::optional<std::string>& builtin,
                                                          const std::optional<std::string>& data) {
  return emoji_set(slot, builtin, data);
}

std::expected<OrderedJson, std::string> mood_check_command() {
  OrderedJson o = OrderedJson::object();
  o["daysAway"] = days_away();
  return o;
}

std::expected<OrderedJson, std::string> open_external_command(const std::string& url,
                                                              const platform::OpenerOptions& opener) {
  const std::string_view t = trim_ws(url);
  if (!t.starts_with("http://") && !t.starts_with("https://"))
    return std::unexpected(fmt::format("只允许打开 http/https 链接，收到：{}", t));
  // The limit counts bytes after trimming: 4096 pass, 4097 are refused.
  if (t.size() > kMaxExternalUrlBytes) return std::unexpected(std::string("链接过长"));
  // The trimmed text is a view into the argument, so the opener gets a string of its own.
  if (auto r = platform::spawn_opener(std::string(t), opener); !r)
    return std::unexpected(fmt::format("系统没能打开这个链接（xdg-open 返回 {}）", r.error()));
  return OrderedJson(nullptr);
}

// The page also learns the host of the maker's service (the update feed's host), from which it
// derives the default relay address; empty when the build has none.
std::expected<OrderedJson, std::string> build_flavor_command() {
  // The host is added to the object build_flavor made, so the page gets both in one answer.
  OrderedJson o = build_flavor();
  o["service_host"] = build::kUpdateHost;
  return o;
}

}  // namespace velmo
