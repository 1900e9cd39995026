/*
 * Connects the window's provider commands to the providers library and turns each report into JSON
 * with ordered keys. No state is kept between calls. The one branch is in the connection test,
 * where raw JSON must first become a Settings record; both entry points then meet in the typed
 * overload.
 */
#include "app/commands/provider_commands.h"

#include <fmt/format.h>

#include "providers/connection_check.h"
#include "providers/gateway_ping.h"
#include "providers/model_list.h"
#include "providers/presets.h"
#include "providers/probe.h"
#include "providers/self_check.h"

namespace velmo {

// The presets come back ready to answer, so this one needs no to_json step.
std::expected<OrderedJson, std::string> list_providers_command() { return providers::list_providers(); }

std::expected<OrderedJson, std::string> probe_provider_command(const std::string& provider_id,
                                                               const std::string& base_url,
                                                               const std::string& api_key, const std::string& model) {
  return providers::probe_provider(provider_id, base_url, api_key, model).to_json();
}

std::expected<OrderedJson, std::string> list_models_command(const std::string& base_url, const std::string& api_key,
                                                            const std::string& api_format) {
  return providers::list_models(base_url, api_key, api_format).to_json();
}

std::expected<OrderedJson, std::string> test_connection_command(const Json& settings) {
  // The reader's reason ends the error text: a reason "x" gives "invalid args `settings` for
  // command `test_connection`: x".
  auto record = deserialize_settings(settings);
  if (!record)
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: {}", "settings", "test_connection", record.error()));
  // The argument is a Settings record here, so this picks the typed overload and does not recurse.
  return test_connection_command(*record);
}

std::expected<OrderedJson, std::string> test_connection_command(const Settings& settings) {
  return providers::test_connection(settings).to_json();
}

std::expected<OrderedJson, std::string> ping_gateway_command(const std::string& base_url) {
  return providers::ping_gateway(base_url).to_json();
}

std::expected<OrderedJson, std::string> run_self_check_command() { return providers::collect_self_check().to_json(); }

std::expected<OrderedJson, std::string> repair_config_command() { return providers::repair_config().to_json(); }

}  // namespace velmo
