#pragma once
// Installing the rules bundle: the global "VELMO.md" (a header line, then the published text) and
// its state record "rules.json" in the app-data folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "protocol/message.h"
#include "skills/bundle.h"
#include "skills/install_calls.h"

namespace velmo {

// app_data_dir() / "rules.json".
std::filesystem::path rules_state_path();

// The first line of an installed rules file, without its line feed.
std::string rules_header(int64_t ver);

// The text of "rules.json": {ver, at, sha256}, two-space indentation.
std::string rules_state_json(int64_t ver, uint64_t at, const std::string& sha256);

// The installed version: 0 unless the rules file is an existing regular file and the state file
// reads with all three members of the right types.
int64_t local_rules_version(const std::filesystem::path& rules_file, const std::filesystem::path& state_file);
int64_t local_rules_version();

// Writes the rules file through "VELMO.md.new" (a leftover is removed first; the new one is made
// with O_EXCL|O_NOFOLLOW and flushed) and a rename, then records the state through write_atomic
// (a failure of that is ignored). Runs with the rules sync lock held.
std::expected<void, std::string> install_rules_file(const RulesBundle& bundle, const std::filesystem::path& rules_file,
                                                    const std::filesystem::path& state_file,
                                                    InstallCalls& calls = system_install_calls());

// `rules_status`: {ver, bytes, file}. Never fails.
OrderedJson rules_status(const std::filesystem::path& rules_file, const std::filesystem::path& state_file);

}  // namespace velmo
