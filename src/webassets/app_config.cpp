/*
 * Assembles the application context from the defaults compiled into BuiltinConfig and checks them
 * on the way. make_app_context tests the development URL, the update host, the key and the version
 * in turn, and the first bad one ends it with a text. It then derives the plugin settings, the
 * page's permissions, the icon and the security policy, and only at the end moves the
 * configuration into the result.
 */
#include "webassets/app_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/base64.h"
#include "core/service_endpoint.h"
#include "webassets/assets.h"
#include "velmo/ui_build_settings.h"

namespace velmo {

std::string SemVer::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::optional<SemVer> parse_semver(std::string_view text) {
  unsigned parts[3] = {0, 0, 0};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    // Also catches a missing number, as in "1..2" or "1.2.".
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    if (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9') return std::nullopt;  // no leading zeros
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    // A number too large for unsigned ends here instead of wrapping.
    if (ec != std::errc()) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return SemVer{parts[0], parts[1], parts[2]};
}

Json UpdaterConfig::to_json() const {
  return Json{{"endpoints", endpoints}, {"pubkey", pubkey}, {"windows", {{"installMode", install_mode}}}};
}

PermissionAuthority::PermissionAuthority(std::string window_label, std::vector<std::string> grants)
    : window_(std::move(window_label)), grants_(std::move(grants)) {
  // allows() does a binary search, which gives wrong answers on an unsorted list.
  std::sort(grants_.begin(), grants_.end());
}

// Origin and window must both match before the grants count. With "window|set_title" granted to
// "main", the same request from another window is refused. Names match whole, without wildcards.
bool PermissionAuthority::allows(std::string_view facility, std::string_view window_label, bool app_origin) const {
  if (!app_origin || window_label != window_) return false;
  return std::binary_search(grants_.begin(), grants_.end(), facility,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

namespace {

// An http(s) URL with a non-empty host.
bool plausible_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  const auto host = rest.substr(0, rest.find_first_of("/?#"));
  return !host.empty() && host.find_first_of(" \t\r\n@") == std::string_view::npos;
}

// A bare host name with an optional port: letters, digits, '.', '-' and one ':' before digits.
bool plausible_host(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':';
  });
}

// The updater key: base64 of a minisign public-key file, a comment line and the key line (base64 of
// "Ed", an 8-byte key id and a 32-byte Ed25519 key).
bool plausible_minisign_pubkey(std::string_view b64) {
  const auto file = base64_decode(b64);
  if (!file) return false;
  const auto nl = file->find('\n');
  if (nl == std::string::npos || !file->starts_with("untrusted comment:")) return false;
  std::string key_line = file->substr(nl + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();
  const auto key = base64_decode(key_line);
  return key && key->size() == 42 && key->starts_with("Ed");
}

// The window icon: the small cat head of the page's pictures.
std::shared_ptr<const std::string> find_icon(const AssetTable& assets) {
  for (const auto& e : assets.entries()) {
    if (e.key.starts_with("/assets/screen-logo-") && e.key.ends_with(".png")) {
      auto bytes = assets.get(e.key);
      if (bytes) return *bytes;
    }
  }
  return nullptr;
}

}  // namespace

std::string_view built_in_update_pubkey() { return build::kUpdatePubkey; }

std::expected<AppContext, std::string> make_app_context(const AssetTable& assets) {
  BuiltinConfig config;
  if (!plausible_url(config.dev_url)) {
    return std::unexpected(fmt::format("development URL does not parse: {}", config.dev_url));
  }
  // The update feed is one of the maker's service's addresses.
  const ServiceEndpoint service = service_base_url();
  // A build without a service address is valid and simply has no endpoints.
  if (!service.base.empty()) {
    const std::string host = service.base.substr(std::string_view("https://").size());
    if (!plausible_host(host)) return std::unexpected(fmt::format("update host does not parse: {}", host));
    config.updater.endpoints.push_back(service.base + "/download/latest.json");
  }
  config.updater.pubkey = build::kUpdatePubkey;
  // An empty key is accepted as "none configured", but a malformed one stops the start-up.
  if (!config.updater.pubkey.empty() && !plausible_minisign_pubkey(config.updater.pubkey)) {
    return std::unexpected(std::string("update signature key is not a minisign public key"));
  }

  PackageInfo package;
  const auto version = parse_semver(config.version);
  if (!version) return std::unexpected(fmt::format("version does not parse: {}", config.version));
  package.version = *version;

  // Must be built while config still holds its values, since config is moved away below.
  Json plugins = Json::object();
  plugins["updater"] = config.updater.to_json();

  PermissionAuthority permissions(config.window.label,
                                  {std::string(kFacilityAppVersion), std::string(kFacilitySetTitle),
                                   std::string(kFacilitySetTheme), std::string(kFacilityListen),
                                   std::string(kFacilityUnlisten), std::string(kFacilityUpdaterCheck)});

  // These are views into the asset table's data; they are used up when the policy string is built
  // below.
  const auto hashes = assets.hashes("/index.html");
  AppContext ctx{
      .config = std::move(config),
      .assets = &assets,
      .default_icon_png = find_icon(assets),
      .package = std::move(package),
      .permissions = std::move(permissions),
      .plugin_config = std::move(plugins),
      .content_security_policy = content_security_policy(hashes, kAppPreviewOrigin),
  };
  return ctx;
}

std::expected<AppContext, std::string> generated_app_context() { return make_app_context(embedded_assets()); }

}  // namespace velmo
