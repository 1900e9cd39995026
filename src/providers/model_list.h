#pragma once
// The models an endpoint says it serves ("/v1/models"), sorted and without repeats, for the
// set-up screen's model picker. The maker's gateway is answered without a request: its model is
// fixed. Nothing is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message.h"

namespace velmo::providers {

// Total limit of the catalogue request (connect, send, whole answer).
inline constexpr int64_t kModelListTimeoutMs = 10'000;

struct ModelListResult {
  std::vector<std::string> models;    // empty whenever error is set
  std::optional<std::string> locked;  // only for the maker's gateway
  std::optional<std::string> error;

  OrderedJson to_json() const;  // {"models", "locked", "error"}; absent values are null
};

struct ModelListOptions {
  int64_t total_timeout_ms = kModelListTimeoutMs;  // tests shorten it
};

// The catalogue URL of a base URL: trimmed, trailing "/" removed, then "…/models" kept, "…/v1"
// given "/models", anything else given "/v1/models".
std::string model_list_url(std::string_view base_url);

// `list_models`. Never fails: every outcome is a result.
ModelListResult list_models(std::string_view base_url, std::string_view api_key, std::string_view api_format,
                            const ModelListOptions& options = {});

}  // namespace velmo::providers
