#pragma once
#include <filesystem>
#include <optional>

namespace velmo::platform {

// Path of the running executable, when it can be determined.
std::optional<std::filesystem::path> current_exe_path();

}  // namespace velmo::platform
