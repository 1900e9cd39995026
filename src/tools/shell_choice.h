#pragma once
// The shell that the bash tool runs every command through, chosen once per process: bash when it
// is installed (/bin/bash, else the first bash on PATH), otherwise /bin/sh. VELMO_FORCE_SHELL set
// to "cmd" (or "sh") forces the plain shell; "bash" asks for bash when there is one.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

struct ShellChoice {
  std::string shell_path;  // the program's path as text, reported beside the label
  std::string program;     // what the bash tool starts (the same path)
  std::string label;       // the name shown to the model: "bash" or "sh"
  bool is_bash = false;    // bash or sh; both are started with "-c" (a login shell would reset PATH from /etc/profile)
};

inline constexpr const char* kShellForceVar = "VELMO_FORCE_SHELL";
inline constexpr const char* kPlainShellPath = "/bin/sh";
inline constexpr const char* kFixedBashPath = "/bin/bash";

// The process-wide record. The first call computes it (concurrent first callers wait for it);
// later changes of the environment or of the installed programs do not change it.
const ShellChoice& choose_shell();

// The bash of this machine: /bin/bash when it is an executable file, else the first "bash" on PATH.
std::optional<std::filesystem::path> find_bash();

// find_bash with its inputs given: the fixed candidates are tried first, in order, then each
// absolute entry of `path_env` (split at ":"; empty and relative entries are passed over, so a
// "bash" lying in whatever folder the process happens to be in is never taken). A candidate counts
// when it is a regular file (links followed) that this process may execute.
std::optional<std::filesystem::path> find_bash_in(const std::vector<std::filesystem::path>& fixed,
                                                  const std::optional<std::string>& path_env);

// The decision itself, from the value of VELMO_FORCE_SHELL (none when unset) and a bash finder.
ShellChoice decide_shell(const std::optional<std::string>& force,
                         const std::function<std::optional<std::filesystem::path>()>& find);

ShellChoice bash_shell_choice(const std::filesystem::path& bash);
ShellChoice plain_shell_choice();

}  // namespace velmo
