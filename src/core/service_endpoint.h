#pragma once
// The maker's service: its base address, fixed by the build ("https://" + the build's service
// host, the same host as the update feed's). Plain http is accepted only to a loopback literal and
// only where the endpoint's test switch is on; no flag, environment variable, setting or file
// reaches either field, so the shipped program always speaks https to the built-in host.
#include <expected>
#include <string>
#include <string_view>

namespace velmo {

struct ServiceEndpoint {
  std::string base;                  // without a trailing "/"; empty when the build names no host
  bool allow_loopback_http = false;  // tests only
};

inline constexpr const char* kServiceNoHostText = "这个版本没有配置服务端地址";
inline constexpr const char* kServiceNotHttpsText = "服务端地址必须是 https://";

// The shipped endpoint: "https://" + the build's service host, the test switch off.
ServiceEndpoint service_base_url();

// base + path (plain concatenation), or why the base is not used: no base at all, or a base that
// is neither https nor (with the switch on) http to 127.x.y.z, [::1] or localhost.
std::expected<std::string, std::string> service_url(const ServiceEndpoint& endpoint, std::string_view path);

}  // namespace velmo
