#pragma once
// Reachability of an endpoint base URL: one plain GET of the URL itself, no key, no path, no body.
// Any HTTP answer, whatever its status, proves the endpoint is reachable.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/message.h"

namespace velmo::providers {

// Total limit of one ping (connect, send, answer head).
inline constexpr int64_t kGatewayPingTimeoutMs = 8'000;

struct PingOptions {
  int64_t total_timeout_ms = kGatewayPingTimeoutMs;  // tests shorten it
};

// The whole milliseconds until the answer's status and headers arrived (the body is not read), or
// one of "连接超时：检查网络或端点地址", "无法建立连接：检查地址拼写、端口、防火墙", "网络异常". The URL is
// sent exactly as given (the self-check passes its stored base URL untrimmed).
[[nodiscard]] std::expected<uint64_t, std::string> ping_base_url(std::string_view url, const PingOptions& options = {});

struct GatewayPingResult {
  bool ok = false;
  std::string msg;  // "可达（{}ms）" or the failure text

  OrderedJson to_json() const;  // {"ok", "msg"}
};

// `ping_gateway`: the trimmed "baseUrl"; "未配置端点" without sending anything when it is empty.
GatewayPingResult ping_gateway(std::string_view base_url, const PingOptions& options = {});

}  // namespace velmo::providers
