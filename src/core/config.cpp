/*
 * Loads the stored settings in stages: strict parsing, field reading, key opening, then
 * normalising of the values. A load may also rewrite the file under the shared lock, to pin the
 * gateway's model or to seal a key stored in an older form. Sealing and opening go through a
 * SecretBox, which callers can pass in or leave to the current user's default. The backup helpers
 * here also serve the CLI settings writer.
 */
#include "core/config.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/cli_locate.h"
#include "core/clock.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/regular_file.h"
#include "core/json.h"
#include "core/path_guard.h"
#include "core/text.h"
#include "platform/secret_store.h"

namespace velmo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Duplicates of the record's own keys (the key's older name included) damage the file; repeats of
// keys the record does not know are left to the last one, as they are skipped anyway.
JsonReadOptions config_read_options() {
  JsonReadOptions o;
  o.reject_duplicate_keys = true;
  o.duplicate_field = [](std::size_t depth, std::string_view key) -> std::optional<std::string> {
    // Only depth 1 is matched against the record's fields; the same name in a nested object is not
    // reported here.
    if (depth != 1) return std::nullopt;
    for (const SettingsFieldRow& row : settings_fields())
      if (key == row.stored_key || (!row.stored_alias.empty() && key == row.stored_alias))
        return std::string(row.stored_key);
    return std::nullopt;
  };
  return o;
}

bool is_protected_form(std::string_view stored) {
  return stored.size() >= kProtectedKeyPrefix.size() && stored.starts_with(kProtectedKeyPrefix);
}

// The one rewrite a load performs: pin the gateway model and/or protect a key still stored in an
// older form. Runs under the configuration lock and only while the file still holds the text the
// load read, so a save that happened meanwhile is never overwritten with older settings.
void rewrite_loaded_config(const fs::path& path, const std::string& text_read, const std::string* pinned_model,
                           const std::string* plain_key, platform::SecretBox& box) {
  std::lock_guard lock(config_file_mutex());
  auto now = read_regular_file(path);
  if (!now || *now != text_read) return;
  auto parsed = parse_json_strict(text_read);
  if (!parsed || !parsed->is_object()) return;
  json& obj = *parsed;
  bool changed = false;
  if (pinned_model != nullptr) {
    obj["model"] = *pinned_model;
    changed = true;
  }
  if (plain_key != nullptr) {
    // If sealing fails, the stored key stays in its old form, and a model pin can still be
    // written.
    if (auto p = protect_api_key(*plain_key, box)) {
      // The older member goes as the sealed one is added, so the rewritten file does not carry the
      // key twice.
      obj.erase("api_key_b64");
      obj["api_key_enc"] = *p;
      changed = true;
    }
  }
  if (!changed) return;
  backup_config(path);
  (void)write_atomic_mode(path, dump_pretty(obj), 0600);
}

fs::path real_location(const fs::path& p, std::error_code& ec) { return fs::canonical(p, ec); }

}  // namespace

fs::path config_file_path() { return app_data_dir() / "config.json"; }

std::recursive_mutex& config_file_mutex() {
  // Built on first use, which makes it available to callers that run during static initialisation
  // as well.
  static std::recursive_mutex m;
  return m;
}

ConfigLoad read_app_config() { return load_app_config(config_file_path()); }

ConfigLoad load_settings_from_disk() { return read_app_config(); }

ConfigLoad load_app_config(const fs::path& path) { return load_app_config(path, platform::user_secret_box()); }

ConfigLoad load_app_config(const fs::path& path, platform::SecretBox& box) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  // A failed status lookup is answered like a missing file: no configuration yet, rather than an
  // error.
  if (ec || !fs::exists(st)) return std::optional<Settings>{};
  auto text = read_regular_file(path);
  if (!text) return std::unexpected(fmt::format("读取配置失败：{}", text.error()));
  if (!is_valid_utf8(*text)) return std::unexpected(fmt::format("读取配置失败：{}", kNotUtf8));
  auto parsed = parse_json_strict(*text, config_read_options());
  if (!parsed) return std::unexpected(fmt::format("配置文件损坏：{}", parsed.error()));
  auto stored = read_settings_fields(*parsed, SettingsKeys::stored, "AppConfig");
  if (!stored)
    return std::unexpected(fmt::format("配置文件损坏：{}", json_error_at_end(*text, stored.error()).message));
  // The stored record holds the key as stored: protected or in an older form.
  const std::string& key_stored = stored->api_key;
  // A key that cannot be opened fails the whole load, so callers do not receive settings with a
  // silently emptied key.
  auto key = unprotect_api_key(key_stored, box);
  if (!key) return std::unexpected(key.error());

  const std::string pinned = pin_gateway_model(stored->base_url, stored->model);
  const bool pin = pinned != stored->model;
  // By now the older form has been decoded, so the rewrite gets the plain key text to seal. An
  // empty key needs no sealing and triggers no rewrite.
  const bool legacy_key = !key_stored.empty() && !is_protected_form(key_stored);
  // Must run before the key is moved into the result below, because it is passed a pointer to that
  // string.
  if (pin || legacy_key) rewrite_loaded_config(path, *text, pin ? &pinned : nullptr, legacy_key ? &*key : nullptr, box);

  Settings s;
  s.base_url = stored->base_url;
  s.api_key = std::move(*key);
  s.model = pinned;
  // Falls back in memory only: a stored "cli" stays in the file and takes effect again once the
  // CLI is present.
  s.backend = normalize_backend(stored->backend, cli_exe_present());
  s.provider = stored->provider;
  s.price_in_per_mtok = stored->price_in_per_mtok;
  s.price_out_per_mtok = stored->price_out_per_mtok;
  // A window outside the limits is left unset, not clamped to the nearest one.
  if (stored->context_window && *stored->context_window >= kContextWindowMin &&
      *stored->context_window <= kContextWindowMax)
    s.context_window = stored->context_window;
  s.api_format = normalize_api_format(stored->api_format);
  s.theme = normalize_theme(stored->theme);
  s.extra_roots = normalize_extra_roots(stored->extra_roots);
  s.extra_roots_given = true;
  s.auto_approve = stored->auto_approve;
  s.permission_mode = normalize_permission_mode(stored->permission_mode, stored->auto_approve);
  return std::optional<Settings>(std::move(s));
}

std::expected<std::string, std::string> protect_api_key(std::string_view key) {
  return protect_api_key(key, platform::user_secret_box());
}

std::expected<std::string, std::string> protect_api_key(std::string_view key, platform::SecretBox& box) {
  if (key.empty()) return std::string();
  // The context is bound into the sealed blob, so opening must supply the same value.
  auto sealed = box.seal(key, kApiKeyContext);
  if (!sealed) return std::unexpected(fmt::format("系统加密失败：{}", sealed.error()));
  return fmt::format("{}{}", kProtectedKeyPrefix, base64_encode(*sealed));
}

std::expected<std::string, std::string> unprotect_api_key(std::string_view stored) {
  return unprotect_api_key(stored, platform::user_secret_box());
}

std::expected<std::string, std::string> unprotect_api_key(std::string_view stored, platform::SecretBox& box) {
  if (stored.empty()) return std::string();
  // The prefix contains a colon, which is not in the base64 alphabet, so a valid older value
  // cannot be mistaken for a protected one.
  if (is_protected_form(stored)) {
    auto blob = base64_decode(stored.substr(kProtectedKeyPrefix.size()));
    if (!blob) return std::unexpected(std::string("Key 密文格式不对：invalid base64 text"));
    auto plain = box.open(*blob, kApiKeyContext);
    if (!plain)
      return std::unexpected(fmt::format(
          "解不开存下来的 Key（多半是配置从别的电脑或别的 Linux 账号拷过来的）：{}", plain.error()));
    if (!is_valid_utf8(*plain)) return std::unexpected(fmt::format("Key 不是有效文本：{}", "invalid utf-8 sequence"));
    return std::move(*plain);
  }
  auto bytes = base64_decode(stored);
  if (!bytes) return std::unexpected(std::string("配置里的 Key 解码失败：invalid base64 text"));
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("配置里的 Key 不是有效文本：invalid utf-8 sequence"));
  return std::move(*bytes);
}

std::string default_backend() { return "native"; }

std::string normalize_backend(std::string_view text, bool cli_present) {
  // Case matters here, unlike in the normalisers below: " cli " is accepted, "CLI" gives the
  // default.
  return trim_ws(text) == "cli" && cli_present ? "cli" : default_backend();
}

std::string normalize_api_format(std::string_view text) {
  // Any unknown text falls back to "anthropic"; " OpenAI " still gives "openai".
  return to_lower_ascii(trim_ws(text)) == "openai" ? "openai" : "anthropic";
}

std::string normalize_theme(std::string_view text) {
  return to_lower_ascii(trim_ws(text)) == "light" ? "light" : "dark";
}

std::string normalize_permission_mode(std::string_view text, bool auto_approve) {
  std::string t = to_lower_ascii(trim_ws(text));
  // A recognised mode wins over auto_approve, which decides only when the text is empty or
  // unknown.
  if (t == "full" || t == "cautious" || t == "standard") return t;
  return auto_approve ? "full" : "standard";
}

std::vector<std::string> normalize_extra_roots(const std::vector<std::string>& list) {
  std::error_code ec;
  // Both sides of the overlap test are resolved to real locations, so a link cannot hide that a
  // folder lies in the data root.
  const fs::path root_real = real_location(data_root_or_dot(), ec);
  const bool have_root = !ec;
  std::vector<std::string> kept;
  for (const auto& entry : list) {
    // The limit counts kept entries, not those read. With "", "rel", "/a", "/b", "/c", where the
    // last three are usable folders, "/a" and "/b" are kept.
    if (kept.size() >= kMaxExtraRoots) break;
    const std::string_view t = trim_ws(entry);
    if (t.empty()) continue;
    const fs::path p{std::string(t)};
    if (!p.is_absolute()) continue;
    const fs::path real = real_location(p, ec);
    if (ec || !fs::is_directory(real, ec) || ec) continue;
    // Checked in both directions: a folder inside the data root is dropped, and so is one that
    // contains it.
    if (have_root && (path_within(real, root_real) || path_within(root_real, real))) continue;
    std::string text = decode_utf8_lossy(real.native());
    // Compared after resolving, so two links to one folder count once.
    if (std::find(kept.begin(), kept.end(), text) != kept.end()) continue;
    kept.push_back(std::move(text));
  }
  return kept;
}

// Lowercases the path as well as the host, which suits comparing addresses: " Host/Api// " becomes
// "host/api".
std::string normalize_base_url(std::string_view text) {
  std::string_view t = trim_ws(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return to_lower_ascii(t);
}

bool is_official_gateway(std::string_view base_url) {
  return normalize_base_url(base_url) == normalize_base_url(kOfficialGatewayUrl);
}

std::string pin_gateway_model(std::string_view base_url, std::string_view model) {
  // Other addresses keep whatever model was given, even an empty one.
  if (is_official_gateway(base_url) && model != kGatewayModel) return std::string(kGatewayModel);
  return std::string(model);
}

std::expected<void, std::string> copy_file_private(const fs::path& from, const fs::path& to, unsigned mode) {
  auto bytes = read_regular_file(from);
  if (!bytes) return std::unexpected(bytes.error());
  return write_atomic_mode(to, *bytes, mode);
}

void prune_backups(const fs::path& dir, std::string_view prefix, std::string_view suffix, std::size_t min_len,
                   std::size_t keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().native();
    if (!is_valid_utf8(name) || name.size() < min_len) continue;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    names.push_back(std::move(name));
  }
  // The stamps are unix seconds with equal digit counts, so sorting by text also sorts by age.
  std::sort(names.begin(), names.end());
  // With seven names and keep at 5, indexes 0 and 1 are removed. Adding keep to i, instead of
  // subtracting it from the size, avoids unsigned wraparound when there are fewer names than keep.
  for (std::size_t i = 0; i + keep < names.size(); ++i) fs::remove(dir / names[i], ec);
}

bool set_aside_unloadable_config(const fs::path& path, platform::SecretBox& box) {
  std::error_code ec;
  // The entry itself is tested, so a link at this path is left alone, as is a missing file.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  // Tests for the absence of an error, so this is a full load, including the rewrite it may
  // perform.
  if (load_app_config(path, box)) return false;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path aside = dir / fmt::format("config.json.{}.corrupt", unix_seconds());
  // Never over an earlier file set aside in the same second.
  return ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0;
}

void backup_config(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Two backups within one second share a name, and the later replaces the earlier.
  const fs::path backup = dir / fmt::format("config.json.{}.bak", unix_seconds());
  // Pruning waits for a successful copy, so a failed backup does not cost an older one.
  if (!copy_file_private(path, backup)) return;
  prune_backups(dir, "config.json.", ".bak", 12, kConfigBackupsKept);
}

}  // namespace velmo
