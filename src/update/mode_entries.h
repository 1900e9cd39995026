#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

// The path after the first "--state" that has a following argument.
std::optional<std::filesystem::path> state_path_arg(const std::vector<std::string>& args);

// "--apply-update" and "--rollback" process modes. Exit code 2 when no "--state <path>" is given.
int apply_update(const std::vector<std::string>& args);
int rollback_to_backup(const std::vector<std::string>& args);

}  // namespace velmo
