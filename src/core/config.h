#pragma once
// "config.json" in the folder "app-data": the stored settings (`AppConfig`) with the API key
// protected for the current user ("dpapi1:" + base64 of a sealed blob), its loader, the normalisers
// shared with the settings writer and the model commands, and the timestamped backups.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace velmo::platform {
class SecretBox;
}

namespace velmo {

// Prefix of a protected key in "api_key_enc".
inline constexpr std::string_view kProtectedKeyPrefix = "dpapi1:";
// Associated data bound to every protected key (20 ASCII characters). Never change it: keys stored
// with one value cannot be opened with another.
inline constexpr std::string_view kApiKeyContext = "VelmoDiza-ApiKey-v01";
// The maker's gateway: the one address whose model is fixed.
inline constexpr std::string_view kOfficialGatewayUrl = "https://api.velmo.dev/velmo-api";
inline constexpr std::string_view kGatewayModel = "deepseek-v4-1-flash-261017";
inline constexpr std::size_t kMaxExtraRoots = 2;
inline constexpr std::size_t kConfigBackupsKept = 5;

// The three outcomes of a load: an error text, nothing (no configuration yet), or the settings.
using ConfigLoad = std::expected<std::optional<Settings>, std::string>;

// "app-data/config.json" under the data root.
std::filesystem::path config_file_path();

// One process-wide lock for every read-modify-write of "config.json" and of the coding CLI's
// settings file. Recursive: a save holds it while it refreshes the guard and writes the CLI file.
std::recursive_mutex& config_file_mutex();

// load_app_config(config_file_path()).
[[nodiscard]] ConfigLoad read_app_config();
// The body of `load_settings` and the common entry of sessions and the self-check.
[[nodiscard]] ConfigLoad load_settings_from_disk();
// Reads, checks and decodes the file. A model to pin for the gateway, or a key still stored in the
// older unprotected forms, makes it rewrite the file once (backup first, every other key kept); the
// rewrite's outcome never changes what the load answers.
[[nodiscard]] ConfigLoad load_app_config(const std::filesystem::path& path);
[[nodiscard]] ConfigLoad load_app_config(const std::filesystem::path& path, platform::SecretBox& box);

// "" for an empty key, else "dpapi1:" + base64 of the sealed key. Error: "系统加密失败：{}".
[[nodiscard]] std::expected<std::string, std::string> protect_api_key(std::string_view key);
[[nodiscard]] std::expected<std::string, std::string> protect_api_key(std::string_view key, platform::SecretBox& box);
// The key text of a stored value (empty, protected or legacy base64); one of five error texts.
[[nodiscard]] std::expected<std::string, std::string> unprotect_api_key(std::string_view stored);
[[nodiscard]] std::expected<std::string, std::string> unprotect_api_key(std::string_view stored, platform::SecretBox& box);

std::string default_backend();
std::string normalize_api_format(std::string_view text);
std::string normalize_theme(std::string_view text);
std::string normalize_permission_mode(std::string_view text, bool auto_approve);
// Absolute, existing folders only, as their real locations; none overlapping the data root; exact
// duplicates dropped; at most two.
std::vector<std::string> normalize_extra_roots(const std::vector<std::string>& list);
std::string normalize_base_url(std::string_view text);
bool is_official_gateway(std::string_view base_url);
std::string pin_gateway_model(std::string_view base_url, std::string_view model);
// "cli" when the trimmed text is exactly "cli" and `cli_present`; otherwise "native".
std::string normalize_backend(std::string_view text, bool cli_present);

// A file at `path` that exists as a regular file but does not load (damaged, or a key this user
// cannot open) is renamed to "config.json.{unix seconds}.corrupt" beside it, so that the save about
// to replace it loses nothing. True when it was set aside.
bool set_aside_unloadable_config(const std::filesystem::path& path, platform::SecretBox& box);

// Copies the file to "config.json.{unix seconds}.bak" beside it and keeps the five newest backups.
// Never fails: every failure only ends it early.
void backup_config(const std::filesystem::path& path);

// Byte copy of `from` to `to` (replaced atomically), created with `mode`. Backups of files that hold
// keys are made 0600.
[[nodiscard]] std::expected<void, std::string> copy_file_private(const std::filesystem::path& from, const std::filesystem::path& to,
                                                                 unsigned mode = 0600);

// Deletes the oldest of the entries named "{prefix}...{suffix}" (valid UTF-8, longer than
// `min_len` - 1 bytes) in `dir` until `keep` remain; name order is age order.
void prune_backups(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
                   std::size_t min_len, std::size_t keep);

}  // namespace velmo
