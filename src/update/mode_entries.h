#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// The path after the first "--state" that has a following argument.
std::optional<std::filesystem::path> state_path_arg(const std::vector<std::string>& args);

// "--apply-update" and "--rollback" process modes. Exit code 2 when no "--state <path>" is given.
// The applier checks the package against `pubkey`, the build's update key.
int apply_update(const std::vector<std::string>& args, std::string_view pubkey);
// The rollback runner restores the backup named in its state, holds the version it left and starts
// the restored one. A backup that is gone, lacks the executable or was never verified fails the run
// at once, before anything is waited for. `release_timeout` is shorter only in tests.
int rollback_to_backup(const std::vector<std::string>& args);
int rollback_to_backup_with(const std::vector<std::string>& args, std::chrono::milliseconds release_timeout);

}  // namespace velmo
