#pragma once
// The built web page, compressed with Brotli at build time and compiled into the executable, and the
// rules by which a request path on the application's own origin finds its file. Independent of the
// desktop toolkit: the window's custom scheme and the browser test host serve from the same table.
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo {

// One file of the page: its key on the origin ("/index.html", "/assets/index-XXXX.js"), its Brotli
// stream, its decompressed size, and for HTML files the content-security hash sources of the page's
// inline scripts ("'sha256-<base64>'").
struct AssetEntry {
  std::string_view key;
  std::string_view compressed;
  std::size_t size = 0;
  std::span<const std::string_view> script_hashes;
};

class AssetTable {
 public:
  // `entries` must outlive the table; keys are unique. `global_hashes` apply to every page.
  explicit AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> global_hashes = {});

  // Every entry, in the order given (the generated table is sorted by key).
  std::span<const AssetEntry> entries() const { return entries_; }
  // The entry with exactly this key, or null.
  const AssetEntry* find(std::string_view key) const;
  // The decompressed file with exactly this key (decompressed once, then shared). Fails with a text
  // when the key is unknown or its stream does not decode to the recorded size.
  [[nodiscard]] std::expected<std::shared_ptr<const std::string>, std::string> get(std::string_view key) const;
  // The hash sources for a page: the global ones first, then the page's own.
  std::vector<std::string_view> hashes(std::string_view html_key) const;

 private:
  std::span<const AssetEntry> entries_;
  std::vector<std::size_t> order_;  // indices of entries_ sorted by key
  std::span<const std::string_view> global_hashes_;
  mutable std::mutex mu_;
  mutable std::vector<std::shared_ptr<const std::string>> cache_;
};

// The table compiled into this executable.
const AssetTable& embedded_assets();

// Origins of the file previews as seen from a page served by the window or by the test host.
inline constexpr std::string_view kAppPreviewOrigin = "velmo://velmopreview.localhost";
inline constexpr std::string_view kLoopbackPreviewOrigin = "http://velmopreview.localhost";

// The Content-Security-Policy of the app's pages: scripts only from the origin plus the inline
// scripts by hash; pictures, media and frames also from the preview origin; connections to the
// origin and to loopback (the voice server); no plugins, no <base>.
std::string content_security_policy(std::span<const std::string_view> script_hashes,
                                    std::string_view preview_origin = kAppPreviewOrigin);

// "text/html; charset=utf-8", "image/png", ... by the key's extension; "application/octet-stream"
// for unknown ones.
std::string_view content_type_for(std::string_view key);

// The keys tried for a request path, in order: the path itself, with ".html", with "/index.html",
// and "/index.html" last. The path is the raw (still percent-encoded) path of the request; a query
// or fragment is ignored. One trailing "/" is removed, the path is percent-decoded (invalid UTF-8
// replaced), an empty path means "index.html".
std::vector<std::string> asset_candidates(std::string_view request_path);

struct AssetResponse {
  std::string key;            // the key that answered ("/index.html" when the path named no file)
  std::string content_type;   // as in the Content-Type header
  std::shared_ptr<const std::string> body;
  // Content-Type, Cache-Control, X-Content-Type-Options and, for HTML, Content-Security-Policy.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Finds the file for a request path by the rules of asset_candidates. Fails only when not even
// "/index.html" exists (or a stream is damaged). `preview_origin` enters the policy of HTML answers:
// the window passes kAppPreviewOrigin, the browser test host kLoopbackPreviewOrigin.
[[nodiscard]] std::expected<AssetResponse, std::string> lookup_asset(const AssetTable& table, std::string_view request_path,
                                                                     std::string_view preview_origin = kAppPreviewOrigin);
// The same against the embedded table.
[[nodiscard]] std::expected<AssetResponse, std::string> lookup_asset(std::string_view request_path,
                                                                     std::string_view preview_origin = kAppPreviewOrigin);

}  // namespace velmo
