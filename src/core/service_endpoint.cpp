#include "core/service_endpoint.h"

#include <fmt/format.h>

namespace velmo {

#ifndef VELMO_SERVICE_HOST
#define VELMO_SERVICE_HOST ""
#endif

ServiceEndpoint service_base_url() {
  const std::string host = VELMO_SERVICE_HOST;
  if (host.empty()) return {};
  return ServiceEndpoint{"https://" + host, false};
}

namespace {

bool loopback_authority(std::string_view rest) {
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

std::expected<std::string, std::string> service_url(const ServiceEndpoint& endpoint, std::string_view path) {
  const std::string_view base = endpoint.base;
  if (base.empty()) return std::unexpected(std::string("这个版本没有配置服务地址"));
  bool ok = base.starts_with("https://") && base.size() > 8;
  if (!ok && endpoint.allow_loopback_http && base.starts_with("http://"))
    ok = loopback_authority(base.substr(7));
  if (!ok) return std::unexpected(fmt::format("服务地址不是 https：{}", base));
  return fmt::format("{}{}", base, path);
}

}  // namespace velmo
