#pragma once
// The provider commands of the window, each as a typed function that takes its already-extracted
// arguments. The dispatcher's rows:
//
// | command         | keys (in extraction order, type)                                  | answer               | runs |
// |-----------------|-------------------------------------------------------------------|----------------------|------|
// | list_providers  | —                                                                 | array of PresetView  | now  |
// | probe_provider  | "providerId", "baseUrl", "apiKey", "model" (all text)             | ProbeReport          | task |
// | list_models     | "baseUrl", "apiKey", "apiFormat" (all text)                       | ModelListResult      | task |
// | test_connection | "settings" (Settings record; pass the JSON value as given)        | ConnectionTestResult | task |
// | ping_gateway    | "baseUrl" (text)                                                  | GatewayPingResult    | task |
// | run_self_check  | —                                                                 | SelfCheckReport      | task |
// | repair_config   | —                                                                 | SelfCheckReport      | task |
//
// The task commands block on the network (at most 20 s per probe candidate, 15 s, 10 s, 8 s and
// 8 s) and must never run on the window's loop. Each answers its record with the keys in declared
// order; every failure after argument extraction is reported inside the record, so none of them
// fails except `test_connection` with a "settings" value the Settings reader refuses.
#include <expected>
#include <string>

#include "core/settings.h"
#include "protocol/message.h"

namespace velmo {

// `list_providers`: never fails.
[[nodiscard]] std::expected<OrderedJson, std::string> list_providers_command();

// `probe_provider`: never fails.
[[nodiscard]] std::expected<OrderedJson, std::string> probe_provider_command(const std::string& provider_id,
                                                                             const std::string& base_url,
                                                                             const std::string& api_key, const std::string& model);

// `list_models`: never fails.
[[nodiscard]] std::expected<OrderedJson, std::string> list_models_command(const std::string& base_url, const std::string& api_key,
                                                                          const std::string& api_format);

// `test_connection`: "settings" is read with the Settings reader; a value it refuses answers the
// dispatcher's argument error ("invalid args `settings` for command `test_connection`: {}").
[[nodiscard]] std::expected<OrderedJson, std::string> test_connection_command(const Json& settings);
// The same for a record the dispatcher already read with `deserialize_settings`; never fails.
[[nodiscard]] std::expected<OrderedJson, std::string> test_connection_command(const Settings& settings);

// `ping_gateway`: never fails.
[[nodiscard]] std::expected<OrderedJson, std::string> ping_gateway_command(const std::string& base_url);

// `run_self_check`: never fails.
[[nodiscard]] std::expected<OrderedJson, std::string> run_self_check_command();

// `repair_config`: never fails; whether the repair worked shows only in the report.
[[nodiscard]] std::expected<OrderedJson, std::string> repair_config_command();

}  // namespace velmo
