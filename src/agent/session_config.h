#pragma once
// The records every agent session carries: its model configuration (fixed at start), the prices a
// turn's cost is computed with, the user message travelling from `agent_send` to the session thread,
// and the register of sub-agents running in the background.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "providers/provider_client.h"
#include "tools/permissions.h"

namespace velmo {

enum class Currency : uint8_t { usd, cny };

// Prices per million tokens. A cache-read price of 0.0 charges cache reads at the input price.
struct ModelPrices {
  double input = 0.0;
  double cache_read = 0.0;
  double output = 0.0;
  Currency currency = Currency::usd;
};

// Permission modes of a session (kPermissionCautious, kPermissionStandard, kPermissionFull) and
// `permission_from_settings` come from the permission tables of the tools.

struct SessionConfig {
  // endpoint_url, api_key, model, workspace, context_window and the endpoint form, as the model
  // client takes them. `provider.chat_completions` is the session's `openai_format`.
  providers::ProviderClient provider;
  std::filesystem::path work_dir;
  std::optional<ModelPrices> prices;  // only when the settings give both prices
  uint8_t permission = kPermissionStandard;

  const std::string& model() const { return provider.model; }
  uint64_t context_window() const { return provider.context_window; }
  bool openai_format() const { return provider.chat_completions; }
};

// `make_provider_client`: the configuration of a new session from the saved settings, with the
// working folder given (the workspace folder of the data root for window sessions).
SessionConfig make_provider_client(const Settings& settings, const std::filesystem::path& work_dir);

struct InputImage {
  std::string media_type;  // "image/png", "image/gif", "image/jpeg" or "image/webp"
  std::string data;        // the base64 text of the data URL, not decoded
};

// One user message on its way to the session thread.
struct InputMessage {
  std::string text;
  std::vector<InputImage> images;
};

// One sub-agent running in the background: its thread and, once it has finished, its result
// (agent/subagent.cpp).
struct BackgroundSubagent;

// The session's sub-agents running in the background: created empty by the session thread and
// handed to every turn. The sub-agent dispatch fills it (`start_background_subagent`); the round
// start collects from it (`take_finished_subagents`). Safe to use from several threads.
struct BackgroundAgents {
  explicit BackgroundAgents(std::shared_ptr<std::atomic<bool>> stop_flag = {}) : stop(std::move(stop_flag)) {}
  BackgroundAgents(const BackgroundAgents&) = delete;
  BackgroundAgents& operator=(const BackgroundAgents&) = delete;

  std::shared_ptr<std::atomic<bool>> stop;  // the session's stop flag, shared with its sub-agents

  // Guarded by `mu`: the runs not yet collected, in start order, and the tool_use_id of every call
  // ever handed to the background.
  mutable std::mutex mu;
  std::vector<std::shared_ptr<BackgroundSubagent>> runs;
  std::set<std::string> dispatched;

  // Nobody collects results once the session has ended: the sub-agents still running are told to
  // stop (the stop flag) and waited for, so none outlives what it reports to.
  ~BackgroundAgents();
};

// The built-in price table: the first row whose pattern occurs in the ASCII-lower-cased model name.
std::optional<ModelPrices> default_model_prices(std::string_view model);
// Used when no row matches: 3.0 / 0.0 / 15.0 USD.
inline constexpr ModelPrices kFallbackPrices{3.0, 0.0, 15.0, Currency::usd};
// The exchange rate the result record reports and converts USD costs with.
inline constexpr double kUsdToCny = 7.2;

enum class CostSource : uint8_t { userset, builtin, fallback };
const char* cost_source_name(CostSource s);

struct TurnCost {
  double cost = 0.0;
  bool in_cny = false;
  CostSource source = CostSource::fallback;
};

// The cost of a turn's token sums under the session's prices (or the table, or the fallback).
TurnCost compute_turn_cost(const SessionConfig& config, uint64_t input_tokens, uint64_t cache_read_input_tokens,
                           uint64_t output_tokens);

}  // namespace velmo
