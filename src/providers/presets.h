#pragma once
// The model providers the set-up screen offers: one constant table, compiled in, never stored.
// `list_providers` hands it to the page; the provider probe looks entries up by identifier.
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/message.h"

namespace velmo::providers {

// One guided set-up step. `body` may hold "**" emphasis pairs, passed through unchanged.
struct PresetStep {
  std::string_view title;
  std::string_view body;
  std::string_view url;  // empty: the step has no link
  bool warn = false;     // shown as a warning
};

// One provider. Every entry but "custom" has an https `baseUrl` without a trailing slash, a
// `signupUrl` and at least one model (the first is the default and the probe's first candidate).
struct ProviderPreset {
  std::string_view id;  // lower-case ASCII, unique
  std::string_view name;
  std::string_view baseUrl;
  std::span<const std::string_view> models;
  std::string_view signupUrl;
  std::string_view note;
  std::span<const PresetStep> steps;
  bool recommended = false;
};

inline constexpr std::size_t kPresetCount = 7;

// The table, in the order `list_providers` answers it.
extern const std::array<ProviderPreset, kPresetCount> PROVIDER_PRESETS;

// The entry whose id equals `id` exactly (case-sensitive, no trimming); nothing for any other text.
std::optional<ProviderPreset> find_preset(std::string_view id);
// The same over another table (tests point the endpoints at loopback servers).
std::optional<ProviderPreset> find_preset(std::span<const ProviderPreset> table, std::string_view id);

// The `PresetView` of one entry: {"id", "name", "baseUrl", "defaultModel", "signupUrl", "note",
// "recommended", "steps": [{"title", "body", "url", "warn"}...]}; empty texts stay empty strings.
OrderedJson preset_view(const ProviderPreset& preset);

// The answer of `list_providers`: the seven views in table order. Never fails.
OrderedJson list_providers();

}  // namespace velmo::providers
