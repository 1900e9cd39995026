#pragma once
// The provider probe behind the set-up screen's 「跑起来」: fills in what the chosen preset knows,
// checks the input, then sends a minimal Anthropic Messages request to each candidate model in
// turn until one answers. Only a missing model moves on to the next candidate; every other outcome
// ends the probe. Nothing is stored.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message.h"
#include "providers/presets.h"

namespace velmo::providers {

// Every request of one probe is bounded by this total limit (connect, send, whole answer).
inline constexpr int64_t kProbeTimeoutMs = 20'000;
inline constexpr std::size_t kVendorExcerptChars = 160;

// The first 160 characters of a body, each CR and LF made one space; "（无响应体）" when empty.
// Bytes that are not UTF-8 show as U+FFFD.
std::string vendor_excerpt(std::string_view body);

struct ProbeReport {
  bool ok = false;
  std::string model;    // success: the candidate that answered; failure: the "model" argument trimmed
  std::string baseUrl;  // the base URL the probe used (possibly empty)
  std::optional<uint64_t> latencyMs;
  std::vector<std::string> tried;  // candidates that were sent a request, in order
  std::optional<std::string> error;
  std::optional<std::string> hint;

  // {"ok", "model", "baseUrl", "latencyMs", "tried", "error", "hint"}; absent values are null.
  OrderedJson to_json() const;
};

struct ProbeOptions {
  int64_t total_timeout_ms = kProbeTimeoutMs;  // tests shorten it
  // The table "providerId" is looked up in; tests pass a copy whose endpoints are loopback servers.
  std::span<const ProviderPreset> presets = PROVIDER_PRESETS;
};

// `probe_provider`. Never fails: every outcome is a report.
ProbeReport probe_provider(std::string_view provider_id, std::string_view base_url, std::string_view api_key,
                           std::string_view model, const ProbeOptions& options = {});

}  // namespace velmo::providers
