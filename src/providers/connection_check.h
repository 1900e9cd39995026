#pragma once
// The settings screen's 「测试连接」: one minimal chat request with the unsaved endpoint, key, model
// and wire form, answered as ok with the latency or as one Chinese sentence. Nothing is stored.
#include <cstdint>
#include <optional>
#include <string>

#include "core/settings.h"
#include "protocol/message.h"

namespace velmo::providers {

// Total limit of the one request (connect, send, whole answer).
inline constexpr int64_t kConnectionTestTimeoutMs = 15'000;

struct ConnectionTestResult {
  bool ok = false;
  std::optional<uint64_t> latencyMs;  // set only when ok
  std::optional<std::string> error;   // set only when not ok

  OrderedJson to_json() const;  // {"ok", "latencyMs", "error"}; absent values are null
};

struct ConnectionTestOptions {
  int64_t total_timeout_ms = kConnectionTestTimeoutMs;  // tests shorten it
};

// `test_connection`: uses "baseUrl", "apiKey", "model" and "apiFormat" of the record exactly as
// they arrive. Never fails: every outcome is a result.
ConnectionTestResult test_connection(const Settings& settings, const ConnectionTestOptions& options = {});

}  // namespace velmo::providers
