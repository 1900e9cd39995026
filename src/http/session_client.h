#pragma once
// The HTTP client of one agent session: made once per session and shared by all its model calls.
#include <memory>

#include "http/client.h"

namespace velmo::http {

inline constexpr int64_t kSessionConnectTimeoutMs = 15'000;
inline constexpr int64_t kSessionReadTimeoutMs = 180'000;
inline constexpr int64_t kSessionPoolIdleMs = 20'000;
inline constexpr size_t kSessionPoolMaxIdlePerHost = 4;
inline constexpr int64_t kSessionTcpKeepaliveS = 15;

// Connect 15 s, read 180 s (response head, first byte, gaps), pooled idle connections kept 20 s
// and at most 4, TCP keep-alive 15 s; no limit on the whole request, so long answers can stream.
inline ClientOptions session_client_options() {
  ClientOptions o;
  o.connect_timeout_ms = kSessionConnectTimeoutMs;
  o.read_timeout_ms = kSessionReadTimeoutMs;
  o.total_timeout_ms = 0;
  o.pool_idle_ms = kSessionPoolIdleMs;
  o.pool_max_idle_per_host = kSessionPoolMaxIdlePerHost;
  o.tcp_keepalive_s = kSessionTcpKeepaliveS;
  return o;
}

inline std::shared_ptr<Client> session_http_client() {
  return std::make_shared<Client>(session_client_options());
}

}  // namespace velmo::http
