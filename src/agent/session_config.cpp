/*
 * Builds a session's configuration from the settings and prices a turn's tokens. Prices from the
 * settings win over the built-in table, which wins over the fallback prices, and the result
 * records which source was used and whether the amount is in CNY.
 */
#include "agent/session_config.h"

#include <array>

#include "core/text.h"

namespace velmo {

namespace {

// Prices are per million tokens, in the order input, cache read, output. Patterns must be lower
// case, since the model name is lowered before the search.
struct PriceRow {
  std::string_view pattern;
  ModelPrices prices;
};

// Order matters: the longer deepseek names come before the bare "deepseek".
constexpr std::array<PriceRow, 9> kPriceTable = {{
    {"claude-opus", {15.0, 0.0, 75.0, Currency::usd}},
    {"claude-sonnet", {3.0, 0.0, 15.0, Currency::usd}},
    {"claude-haiku", {0.8, 0.0, 4.0, Currency::usd}},
    {"claude-fable", {3.0, 0.0, 15.0, Currency::usd}},
    {"deepseek-v4-1-flash-economy", {1.6, 0.032, 6.4, Currency::cny}},
    {"deepseek-v4-1-flash", {2.0, 0.04, 8.0, Currency::cny}},
    {"deepseek-reasoner", {0.55, 0.0, 2.19, Currency::usd}},
    {"deepseek-chat", {0.27, 0.0, 1.1, Currency::usd}},
    {"deepseek", {0.27, 0.0, 1.1, Currency::usd}},
}};

}  // namespace

SessionConfig make_provider_client(const Settings& settings, const std::filesystem::path& work_dir) {
  SessionConfig c;
  c.provider = providers::make_provider_client(settings.base_url, settings.api_format, settings.api_key,
                                               settings.model, work_dir.string(), settings.context_window,
                                               settings.permission_mode);
  c.work_dir = work_dir;
  // Both prices must be set, or neither is used. The cache price of 0.0 makes cached tokens cost
  // the input price.
  if (settings.price_in_per_mtok && settings.price_out_per_mtok)
    c.prices = ModelPrices{*settings.price_in_per_mtok, 0.0, *settings.price_out_per_mtok, Currency::usd};
  c.permission = permission_from_settings(settings.permission_mode, settings.auto_approve);
  return c;
}

// The first row whose pattern occurs anywhere in the name wins, so "my-DeepSeek-Chat" takes the
// "deepseek-chat" row.
std::optional<ModelPrices> default_model_prices(std::string_view model) {
  const std::string lower = to_lower_ascii(model);
  for (const auto& row : kPriceTable)
    if (lower.find(row.pattern) != std::string::npos) return row.prices;
  return std::nullopt;
}

const char* cost_source_name(CostSource s) {
  switch (s) {
    case CostSource::userset: return "userset";
    case CostSource::builtin: return "builtin";
    case CostSource::fallback: return "fallback";
  }
  return "fallback";
}

TurnCost compute_turn_cost(const SessionConfig& config, uint64_t input_tokens, uint64_t cache_read_input_tokens,
                           uint64_t output_tokens) {
  TurnCost out;
  ModelPrices p = kFallbackPrices;
  if (config.prices) {
    p = *config.prices;
    out.source = CostSource::userset;
  } else if (auto row = default_model_prices(config.model())) {
    p = *row;
    out.source = CostSource::builtin;
  } else {
    out.source = CostSource::fallback;
  }
  out.in_cny = p.currency == Currency::cny;
  // Source and currency are already filled in here, so a turn without tokens still reports them.
  if (input_tokens == 0 && output_tokens == 0) return out;
  const double i = static_cast<double>(input_tokens);
  const double c = static_cast<double>(cache_read_input_tokens);
  const double o = static_cast<double>(output_tokens);
  // Cached tokens count as part of the input, so they are taken out before the full price applies;
  // a cache count above the input gives 0, not a negative cost.
  const double fresh = i - c > 0.0 ? i - c : 0.0;
  const double cache_price = p.cache_read > 0.0 ? p.cache_read : p.input;
  // At prices 2.0, 0.04 and 8.0, 1,000,000 input tokens with 400,000 cached and 100,000 output
  // cost 1.2 + 0.016 + 0.8 = 2.016.
  out.cost = fresh / 1000000.0 * p.input + c / 1000000.0 * cache_price + o / 1000000.0 * p.output;
  return out;
}

}  // namespace velmo
