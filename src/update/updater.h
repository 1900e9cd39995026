#pragma once
// The updater: reads the maker's release feed, picks this platform's package, downloads it whole
// into memory and checks its minisign signature before anyone sees a byte of it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/service_endpoint.h"
#include "update/minisign.h"

namespace velmo {

inline constexpr std::string_view kPlatformKey = "linux-x86_64";
inline constexpr std::string_view kFeedPath = "/download/latest.json";
// A package never grows past this in memory; a longer body is refused while it arrives.
inline constexpr uint64_t kMaxPackageBytes = uint64_t{2} << 30;

// A semantic version: numbers, pre-release identifiers, build metadata (ignored in comparisons).
struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without the '-'
  std::string build;  // without the '+'
  std::string text() const;
};
// Strict "1.2.3[-pre][+build]" with leading 'v' characters dropped first; nothing otherwise.
std::optional<SemanticVersion> parse_version(std::string_view text);
// <0, 0, >0 by semantic-version precedence.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// "Velmo_{version}_x64-setup.tar.gz": the package of a version.
std::string package_file_name(std::string_view version);

// What the build gives the updater: the maker's service and the signing key (base64 of the
// minisign public-key file; empty in a build without one).
struct UpdaterSettings {
  ServiceEndpoint service;
  std::string pubkey;
};

struct Updater {
  std::string feed_url;
  MinisignKey key;
};
// A build without a key (or with a broken one) has no updater.
[[nodiscard]] std::expected<Updater, std::string> make_updater(const UpdaterSettings& settings);

// One release as the feed describes it.
struct Release {
  SemanticVersion version;
  std::string notes;
  std::string pub_date;
  std::optional<Json> platforms;
  std::string url;
  std::string signature;
};
// `version` (or `name`), optional `notes` and `pub_date` (RFC 3339), and `platforms` or a top-level
// `url` + `signature`. The reader's message on failure.
[[nodiscard]] std::expected<Release, std::string> parse_release_manifest(const Json& manifest);

struct UpdateOffer {
  std::string version;  // canonical text
  std::string url;
  std::string signature;
};
// This platform's package when the release is newer than `current`; nothing when it is not.
[[nodiscard]] std::expected<std::optional<UpdateOffer>, std::string> derive_update(const Release& release,
                                                                                     const SemanticVersion& current);

// Asks the feed for a newer release: nothing, or {version, currentVersion, notes, date, rawJson}.
[[nodiscard]] std::expected<std::optional<OrderedJson>, std::string> check_for_update(
    const Updater& updater, std::string_view current_version, int64_t timeout_ms,
    const std::atomic<bool>* stop = nullptr);

// Downloads the package (GET with Accept: application/octet-stream), calling `on_chunk` with each
// piece's length, and answers the body once its signature holds and its signed comment names the
// package of `offer.version`. "Download request failed with status: {}" for a status outside 2xx.
[[nodiscard]] std::expected<std::string, std::string> download_update(const Updater& updater, const UpdateOffer& offer,
                                                                      const std::function<void(uint64_t)>& on_chunk,
                                                                      uint64_t max_bytes = kMaxPackageBytes);

// The package's signature against the key, for a package already on disk (the applier checks again
// right before unpacking).
[[nodiscard]] std::expected<void, std::string> verify_package(const MinisignKey& key, std::string_view bytes,
                                                              std::string_view signature, std::string_view version);

}  // namespace velmo
