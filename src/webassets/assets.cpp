/*
 * Serves the page's files from a Brotli-compressed table. A request path becomes a short list of
 * candidate keys, and the first one present is decompressed, cached and returned with its headers;
 * HTML also gets a policy with its script hashes. The entries stay in their given order while a
 * sorted index list serves the lookups. Only the cache changes after construction, and one mutex
 * guards it.
 */
#include "webassets/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>

#include "core/percent.h"
#include "core/text.h"

namespace velmo {

namespace ui_generated {
// Defined in the generated source file (tools/asset_pack.cpp writes it at build time).
std::span<const AssetEntry> embedded_asset_entries();
}  // namespace ui_generated

// cache_ has one slot per entry, at the entry's own position and not its sorted one. The entries
// are only viewed, so sorting moves indices and leaves them untouched.
AssetTable::AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> global_hashes)
    : entries_(entries), global_hashes_(global_hashes), cache_(entries.size()) {
  order_.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) order_[i] = i;
  std::sort(order_.begin(), order_.end(),
            [&](std::size_t a, std::size_t b) { return entries_[a].key < entries_[b].key; });
}

const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(order_.begin(), order_.end(), key,
                             [&](std::size_t i, std::string_view k) { return entries_[i].key < k; });
  // lower_bound gives the first key not less than the wanted one, so equality still has to be
  // checked.
  if (it == order_.end() || entries_[*it].key != key) return nullptr;
  return &entries_[*it];
}

std::expected<std::shared_ptr<const std::string>, std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::unexpected(fmt::format("页面资源里没有 {}", key));
  // find() returns a pointer into entries_, so the difference is the entry's position and thus its
  // cache slot.
  const auto index = static_cast<std::size_t>(e - entries_.data());
  // Held through the decompression, so two callers asking for the same file do not both unpack it.
  // Callers for other files wait meanwhile.
  std::lock_guard lock(mu_);
  if (cache_[index]) return cache_[index];
  auto out = std::make_shared<std::string>(e->size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written. A longer
  // stream fails in the decoder, a shorter one at the size comparison.
  std::size_t decoded = e->size;
  const auto rc = BrotliDecoderDecompress(e->compressed.size(), reinterpret_cast<const uint8_t*>(e->compressed.data()),
                                          &decoded, reinterpret_cast<uint8_t*>(out->data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != e->size) {
    // The slot stays empty after a failure, so a later call tries again.
    return std::unexpected(fmt::format("页面资源 {} 解压失败", key));
  }
  cache_[index] = out;
  return cache_[index];
}

// An unknown key is no error and yields the global hashes alone. The views point into the table's
// data and must not outlive it.
std::vector<std::string_view> AssetTable::hashes(std::string_view html_key) const {
  std::vector<std::string_view> out(global_hashes_.begin(), global_hashes_.end());
  if (const AssetEntry* e = find(html_key)) out.insert(out.end(), e->script_hashes.begin(), e->script_hashes.end());
  return out;
}

const AssetTable& embedded_assets() {
  // Built on first use, with initialisation that C++ makes thread-safe. All callers share this one
  // table and its cache.
  static const AssetTable table(ui_generated::embedded_asset_entries());
  return table;
}

// The hashes go into the header as given, so they must already carry their single quotes. One hash
// 'sha256-X' makes the script list "'self' 'sha256-X'".
std::string content_security_policy(std::span<const std::string_view> script_hashes, std::string_view preview_origin) {
  std::string scripts = "'self'";
  for (auto h : script_hashes) {
    scripts += ' ';
    scripts += h;
  }
  return fmt::format(
      "default-src 'self'; script-src {0}; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: {1}; "
      "media-src 'self' blob: {1}; frame-src {1}; connect-src 'self' ws://127.0.0.1:* http://127.0.0.1:*; "
      "object-src 'none'; base-uri 'none'",
      scripts, preview_origin);
}

namespace {

std::string_view extension_of(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // A dot before the last slash belongs to a folder name: "/v1.2/readme" has no extension,
  // "/v1.2/app.js" has "js".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot + 1);
}

bool is_html(std::string_view key) {
  const std::string ext = to_lower_ascii(extension_of(key));
  return ext == "html" || ext == "htm";
}

}  // namespace

std::string_view content_type_for(std::string_view key) {
  // Lower-casing first lets "LOGO.PNG" match the table's lower-case rows.
  const std::string ext = to_lower_ascii(extension_of(key));
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
  };
  for (const auto& row : kTypes) {
    if (row.ext == ext) return row.type;
  }
  return "application/octet-stream";
}

// For "/docs/?x=1" the query goes, then the slash, leaving "docs" and the keys "/docs",
// "/docs.html", "/docs/index.html" and "/index.html".
std::vector<std::string> asset_candidates(std::string_view request_path) {
  std::string_view raw = request_path;
  // Cut before decoding, so an encoded "%3F" stays part of the file name and does not start a
  // query.
  if (auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = decode_utf8_lossy(percent_decode(raw));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  return {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
}

std::expected<AssetResponse, std::string> lookup_asset(const AssetTable& table, std::string_view request_path,
                                                       std::string_view preview_origin) {
  for (const std::string& key : asset_candidates(request_path)) {
    // Only a missing key moves on to the next candidate. A file that exists but does not
    // decompress is reported, not hidden behind "/index.html".
    if (!table.find(key)) continue;
    auto body = table.get(key);
    if (!body) return std::unexpected(body.error());
    AssetResponse r;
    r.key = key;
    // Type and headers follow the key that answered, not the request: a missing "/assets/x.js"
    // falls back to "/index.html" and is sent as HTML with "no-cache".
    r.content_type = std::string(content_type_for(key));
    r.body = std::move(*body);
    r.headers.emplace_back("Content-Type", r.content_type);
    // Browsers may keep these files for a year (31536000 seconds) without asking again, so changed
    // content under "/assets/" needs a new name. Everything else is revalidated, which lets a new
    // index.html point to the new names.
    const bool hashed = key.starts_with("/assets/");
    r.headers.emplace_back("Cache-Control", hashed ? "public, max-age=31536000, immutable" : "no-cache");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (is_html(key)) {
      // Uses this page's own hashes; without them the browser would block its inline scripts.
      const auto hashes = table.hashes(key);
      r.headers.emplace_back("Content-Security-Policy", content_security_policy(hashes, preview_origin));
    }
    return r;
  }
  return std::unexpected(std::string("页面资源里没有 index.html"));
}

std::expected<AssetResponse, std::string> lookup_asset(std::string_view request_path,
                                                       std::string_view preview_origin) {
  return lookup_asset(embedded_assets(), request_path, preview_origin);
}

}  // namespace velmo
