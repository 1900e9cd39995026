#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace velmo::platform {

// Path of the running executable, when it can be determined.
std::optional<std::filesystem::path> current_exe_path();

// This machine's network name (gethostname); "" when it cannot be read.
std::string host_name();

}  // namespace velmo::platform
