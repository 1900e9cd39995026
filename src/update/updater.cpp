/*
 * Asks the update feed for a release, decides whether it is newer than the running version, and
 * downloads and verifies the package. A check runs from the HTTP response through strict JSON
 * parsing and parse_release_manifest to derive_update, which compares versions by semantic version
 * precedence. The download is a separate step that needs an UpdateOffer and hands out the bytes
 * only after their signature has been checked. Failures travel up as text in std::expected, while
 * an empty optional inside a success means there is nothing newer.
 */
#include "update/updater.h"

#include <charconv>
#include <regex>

#include <fmt/format.h>

#include "http/client.h"
#include "http/status.h"

namespace velmo {

namespace {

// Accepts "0" but not "01", and needs the whole text to be consumed, so "12a" fails. Numbers
// beyond 64 bits fail too.
bool numeric_id(std::string_view s, uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool valid_identifiers(std::string_view s, bool allow_leading_zero) {
  if (s.empty()) return false;
  size_t start = 0;
  // The bound includes s.size() so that a trailing dot is caught: for "a." the second round starts
  // at the end, finds an empty part and refuses the text.
  while (start <= s.size()) {
    const auto dot = s.find('.', start);
    const auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool digits = true;
    for (char c : part) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') digits = false;
    }
    // Pre-release numbers may not have leading zeros, while build identifiers may, hence the flag:
    // "-01" is refused and "+01" is accepted.
    if (digits && !allow_leading_zero && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

int compare_pre(std::string_view a, std::string_view b) {
  // A version without pre-release identifiers ranks above one with them.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    const auto da = a.find('.'), db = b.find('.');
    const auto pa = a.substr(0, da), pb = b.substr(0, db);
    uint64_t na = 0, nb = 0;
    const bool ia = numeric_id(pa, na), ib = numeric_id(pb, nb);
    int c = 0;
    // Two numbers compare by value, so "beta.9" ranks below "beta.10", which a text comparison
    // would reverse. A number ranks below a word.
    if (ia && ib) c = na < nb ? -1 : (na > nb ? 1 : 0);
    else if (ia != ib) c = ia ? -1 : 1;
    else c = pa.compare(pb) < 0 ? -1 : (pa.compare(pb) > 0 ? 1 : 0);
    if (c != 0) return c;
    const bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    // Everything shared is equal here, so the one that runs out first ranks lower: "alpha" comes
    // before "alpha.1".
    if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// A missing or null member gives an empty text and leaves `error` alone; only a wrong type sets
// it. Since `error` is never cleared here, a caller can read several members and test it once
// afterwards.
std::string text_member(const Json& obj, const char* key, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    error = fmt::format("invalid type: `{}` is not a string", key);
    return {};
  }
  return it->get<std::string>();
}

// Checks the shape only, not whether the month, day or hour is in range.
bool plausible_rfc3339(const std::string& s) {
  static const std::regex re(
      R"(^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)");
  return std::regex_match(s, re);
}

}  // namespace

std::string SemanticVersion::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += fmt::format("-{}", pre);
  if (!build.empty()) out += fmt::format("+{}", build);
  return out;
}

std::optional<SemanticVersion> parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  SemanticVersion v;
  // The build part is cut off first because it may contain '-': in "1.2.3+a-b" the dash would
  // otherwise be taken for the start of a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, true)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, false)) return std::nullopt;
    text = text.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? text.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (!numeric_id(text.substr(0, dot), *parts[i])) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

// Build metadata takes no part in the order: "1.2.3+a" and "1.2.3+b" compare as equal. The
// pre-release decides only when all three numbers match.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  return compare_pre(a.pre, b.pre);
}

std::string package_file_name(std::string_view version) { return fmt::format("Velmo_{}_x64-setup.tar.gz", version); }

// Checks key and address up front, so an Updater that exists already has a parsed key and a feed
// URL.
std::expected<Updater, std::string> make_updater(const UpdaterSettings& settings) {
  if (settings.pubkey.empty()) return std::unexpected(std::string("这个版本没有配置更新签名公钥"));
  auto key = parse_minisign_pubkey(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  auto url = service_url(settings.service, kFeedPath);
  if (!url) return std::unexpected(url.error());
  return Updater{*url, *key};
}

std::expected<Release, std::string> parse_release_manifest(const Json& manifest) {
  if (!manifest.is_object()) return std::unexpected(std::string("invalid type: expected a JSON object"));
  std::string error;
  Release r;
  std::string version = text_member(manifest, "version", error);
  // "name" stands in only when "version" is absent, null or empty; a "version" of the wrong type
  // remains an error.
  if (version.empty() && error.empty()) version = text_member(manifest, "name", error);
  if (!error.empty()) return std::unexpected(error);
  if (version.empty()) return std::unexpected(std::string("missing field `version`"));
  auto parsed = parse_version(version);
  if (!parsed) return std::unexpected(fmt::format("invalid semver `{}`", version));
  r.version = *parsed;
  r.notes = text_member(manifest, "notes", error);
  r.pub_date = text_member(manifest, "pub_date", error);
  if (!error.empty()) return std::unexpected(error);
  if (!r.pub_date.empty() && !plausible_rfc3339(r.pub_date))
    return std::unexpected(fmt::format("invalid value `{}` for `pub_date`: not an RFC 3339 date", r.pub_date));
  if (auto p = manifest.find("platforms"); p != manifest.end() && !p->is_null()) {
    if (!p->is_object()) return std::unexpected(std::string("invalid type: `platforms` is not an object"));
    // Entries are kept unexamined, and the top-level "url" and "signature" are not read in this
    // form. derive_update later looks up only the entry for kPlatformKey, so a malformed entry for
    // another platform does no harm.
    r.platforms = *p;
  } else {
    r.url = text_member(manifest, "url", error);
    r.signature = text_member(manifest, "signature", error);
    if (!error.empty()) return std::unexpected(error);
    if (r.url.empty()) return std::unexpected(std::string("missing field `url`"));
    if (r.signature.empty()) return std::unexpected(std::string("missing field `signature`"));
  }
  return r;
}

std::expected<std::optional<UpdateOffer>, std::string> derive_update(const Release& release,
                                                                     const SemanticVersion& current) {
  UpdateOffer offer;
  offer.version = release.version.text();
  if (release.platforms) {
    auto entry = release.platforms->find(std::string(kPlatformKey));
    if (entry == release.platforms->end())
      return std::unexpected(
          fmt::format("the platform `{}` was not found in the response `platforms` object", kPlatformKey));
    if (!entry->is_object()) return std::unexpected(fmt::format("invalid type: platform `{}`", kPlatformKey));
    std::string error;
    offer.url = text_member(*entry, "url", error);
    offer.signature = text_member(*entry, "signature", error);
    if (!error.empty()) return std::unexpected(error);
    if (offer.url.empty() || offer.signature.empty())
      return std::unexpected(fmt::format("platform `{}` lacks `url` or `signature`", kPlatformKey));
  } else {
    offer.url = release.url;
    offer.signature = release.signature;
  }
  // Compared last, so a feed that lacks this platform is an error even when it holds nothing
  // newer. An equal or older release gives an empty optional: with 1.2.0 running, 1.2.0-rc.1 is
  // not offered.
  if (compare_versions(release.version, current) <= 0) return std::optional<UpdateOffer>{};
  return std::optional<UpdateOffer>{std::move(offer)};
}

std::expected<std::optional<OrderedJson>, std::string> check_for_update(const Updater& updater,
                                                                       std::string_view current_version,
                                                                       int64_t timeout_ms,
                                                                       const std::atomic<bool>* stop) {
  auto current = parse_version(current_version);
  if (!current) return std::unexpected(fmt::format("invalid semver `{}`", current_version));
  http::Client client;
  http::Limits limits;
  // Zero or a negative value keeps the default limit of http::Limits.
  if (timeout_ms > 0) limits.total_ms = timeout_ms;
  auto res = client.send(http::Request::get(updater.feed_url).header("Accept", "application/json"), limits, stop);
  if (!res) return std::unexpected(res.error().message);
  if (!res->ok())
    return std::unexpected(
        fmt::format("Could not fetch a valid release JSON from the remote: {}", http::status_line(res->status)));
  JsonReadOptions strict;
  strict.reject_duplicate_keys = true;
  auto ordered = parse_json_strict_ordered(res->body, strict);
  if (!ordered) return std::unexpected(ordered.error().message);
  // Converts to the plain Json type that the manifest parser takes, while the ordered form is kept
  // to be passed on as "rawJson".
  const Json manifest = Json::parse(ordered->dump());
  auto release = parse_release_manifest(manifest);
  if (!release) return std::unexpected(release.error());
  auto offer = derive_update(*release, *current);
  if (!offer) return std::unexpected(offer.error());
  if (!*offer) return std::optional<OrderedJson>{};
  OrderedJson out = OrderedJson::object();
  out["version"] = (*offer)->version;
  // Written from the parsed form, so a leading "v" is gone: "v1.2.0" is reported as "1.2.0".
  out["currentVersion"] = current->text();
  out["notes"] = release->notes;
  out["date"] = release->pub_date;
  out["rawJson"] = *ordered;
  return std::optional<OrderedJson>{std::move(out)};
}

std::expected<void, std::string> verify_package(const MinisignKey& key, std::string_view bytes,
                                                std::string_view signature, std::string_view version) {
  // The signature has to verify before its comment is used, because the version check below rests
  // on that comment.
  auto comment = verify_minisign(key, bytes, signature);
  if (!comment) return std::unexpected(comment.error());
  // The feed can only choose which signed package it names; the signed comment says which version
  // the package really is.
  const std::string name = package_file_name(version);
  if (!trusted_comment_names_file(*comment, name))
    return std::unexpected(fmt::format("The signed comment does not name {}", name));
  return {};
}

std::expected<std::string, std::string> download_update(const Updater& updater, const UpdateOffer& offer,
                                                         const std::function<void(uint64_t)>& on_chunk,
                                                         uint64_t max_bytes) {
  http::Client client;
  std::string body;
  bool too_large = false;
  auto res = client.stream(http::Request::get(offer.url).header("Accept", "application/octet-stream"),
                           [&](std::string_view chunk) {
                             // Tested before appending, so the body never grows past the limit.
                             // With a limit of 10 and 8 bytes held, a chunk of 2 is taken and a
                             // chunk of 3 ends the transfer.
                             if (body.size() + chunk.size() > max_bytes) {
                               too_large = true;
                               return false;
                             }
                             // Reports the size of this chunk, not the running total; the receiver
                             // has to add them up.
                             on_chunk(chunk.size());
                             body.append(chunk);
                             return true;
                           });
  if (!res) return std::unexpected(res.error().message);
  if (!res->ok()) return std::unexpected(fmt::format("Download request failed with status: {}", http::status_line(res->status)));
  // Looked at before `body_error`, so that a transfer stopped by the limit is reported with the
  // limit as its cause.
  if (too_large) return std::unexpected(fmt::format("The download is larger than {} bytes", max_bytes));
  if (res->body_error) return std::unexpected(res->body_error->message);
  // Verification needs the complete body, so it comes after the checks for a cut or failed
  // transfer. On failure the bytes are dropped and only the error text is returned.
  if (auto v = verify_package(updater.key, body, offer.signature, offer.version); !v) return std::unexpected(v.error());
  return body;
}

}  // namespace velmo
