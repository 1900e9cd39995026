#pragma once
#include <filesystem>
#include <optional>

namespace velmo {

// Finds the external coding CLI beside the executable: "claude", then
// "claude-x86_64-unknown-linux-gnu", then "../../binaries/claude-x86_64-unknown-linux-gnu", in
// every build; the first path with an entry of any kind.
// `exe_dir` replaces the running executable's folder (tests place a stand-in there).
std::optional<std::filesystem::path> locate_bundled_cli(
    const std::optional<std::filesystem::path>& exe_dir = std::nullopt);

// Whether this installation carries the coding CLI; computed once, on first use.
bool cli_exe_present();

// The flavour name that follows from it: "Velmo 原生" with the CLI, "Velmo Diza" without.
const char* app_flavor_name();

}  // namespace velmo
