/*
 * Forms the service's base address from a host fixed at compile time and appends request paths to
 * it. A base must be https, except that http to a loopback literal passes when the endpoint allows
 * it; that test works on the text alone, with no name lookup.
 */
#include "core/service_endpoint.h"

#include <arpa/inet.h>

#include <string>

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

// The host of "host[:port][/...]" is a loopback literal: an IPv4 address in 127.0.0.0/8, [::1] or
// localhost. User information ("a@b") is never loopback.
bool loopback_authority(std::string_view rest) {
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (host != "[::1]") return false;
  } else {
    // The port keeps its colon: "localhost:8080/x" splits into "localhost" and ":8080".
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (host != "localhost") {
      in_addr addr{};
      const std::string text(host);
      if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
      if ((ntohl(addr.s_addr) >> 24) != 127) return false;
    }
  }
  if (port.empty()) return true;
  // Refuses a bare ":" and text stuck to the bracket, as in "[::1]x".
  if (port.size() < 2 || port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::expected<std::string, std::string> service_url(const ServiceEndpoint& endpoint, std::string_view path) {
  const std::string_view base = endpoint.base;
  if (base.empty()) return std::unexpected(std::string(kServiceNoHostText));
  bool ok = base.starts_with("https://") && base.size() > 8;
  if (!ok && endpoint.allow_loopback_http && base.starts_with("http://"))
    ok = loopback_authority(base.substr(7));
  if (!ok) return std::unexpected(std::string(kServiceNotHttpsText));
  std::string url(base);
  url += path;
  return url;
}

}  // namespace velmo
