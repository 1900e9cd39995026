#include "providers/gateway_ping.h"

#include <chrono>

#include <fmt/format.h>

#include "core/text.h"
#include "http/client.h"

namespace velmo::providers {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::expected<uint64_t, std::string> ping_base_url(std::string_view url, const PingOptions& options) {
  // The body is never read: a 2xx body ends at its first chunk, any other body at its first byte,
  // and a head followed by silence ends after one millisecond instead of the whole limit.
  http::ClientOptions client_options;
  client_options.max_error_body_bytes = 0;
  http::Client client(client_options);
  http::Limits limits;
  limits.total_ms = options.total_timeout_ms;
  limits.first_byte_ms = 1;

  const auto started = Clock::now();
  auto answer = client.stream(http::Request::get(std::string(url)), [](std::string_view) { return false; }, limits);
  const auto elapsed = Clock::now() - started;
  if (!answer) {
    const http::Error& e = answer.error();
    if (e.timeout) return std::unexpected(std::string("连接超时：检查网络或端点地址"));
    if (e.connect) return std::unexpected(std::string("无法建立连接：检查地址拼写、端口、防火墙"));
    return std::unexpected(std::string("网络异常"));
  }
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

OrderedJson GatewayPingResult::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["ok"] = ok;
  o["msg"] = msg;
  return o;
}

GatewayPingResult ping_gateway(std::string_view base_url, const PingOptions& options) {
  const std::string_view url = trim_ws(base_url);
  if (url.empty()) return {false, "未配置端点"};
  auto r = ping_base_url(url, options);
  if (!r) return {false, r.error()};
  return {true, fmt::format("可达（{}ms）", *r)};
}

}  // namespace velmo::providers
