#pragma once
// The external coding CLI's "settings.json" in its configuration home: the endpoint, key and model
// of the settings plus two switches, every other member kept. The file holds the key in the clear
// because the CLI reads it there, so it and its ".tmp", ".bak" and ".corrupt" copies are 0600 in a
// 0700 folder.
#include <expected>
#include <string>

#include "core/settings.h"

namespace velmo {

inline constexpr std::size_t kCliSettingsBackupsKept = 5;

// Rewrites "settings.json" from the record's baseUrl, apiKey and model (backup first; a failed backup
// stops the write). Runs under the configuration lock.
[[nodiscard]] std::expected<void, std::string> write_cli_settings(const Settings& s);

}  // namespace velmo
