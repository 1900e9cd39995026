#pragma once
// The maker's service: its base address, fixed by the build ("https://" + the build's service
// host). Plain http is accepted only for loopback addresses, and only where the caller switched it
// on (tests point callers at local stand-ins that way); nothing at run time can switch it on.
#include <expected>
#include <string>
#include <string_view>

namespace velmo {

struct ServiceEndpoint {
  std::string base;                  // without a trailing "/"; empty when the build names no host
  bool allow_loopback_http = false;  // tests only
};

// The shipped endpoint.
ServiceEndpoint service_base_url();

// base + path, or why the base is not used: no base at all, or a base that is neither https nor
// (where allowed) http to a loopback address.
std::expected<std::string, std::string> service_url(const ServiceEndpoint& endpoint, std::string_view path);

}  // namespace velmo
