/*
 * Picks the shell for running commands and keeps that choice for the life of the process. The
 * cached entry point reads the environment and hands the value to the decision, which calls the
 * bash finder only when the plain shell is not forced. The decision and the search take their
 * inputs as parameters, so both can be run with chosen values.
 */
#include "tools/shell_choice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "core/text.h"
#include "platform/dirs.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& p) {
  // The regular-file test is needed because a directory can pass X_OK too, where the bit means
  // permission to search it.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

std::string path_text(const fs::path& p) { return decode_utf8_lossy(p.native()); }

}  // namespace

ShellChoice bash_shell_choice(const fs::path& bash) {
  ShellChoice c;
  c.shell_path = path_text(bash);
  c.program = c.shell_path;
  c.label = "bash";
  c.is_bash = true;
  return c;
}

ShellChoice plain_shell_choice() {
  ShellChoice c;
  c.shell_path = kPlainShellPath;
  c.program = kPlainShellPath;
  c.label = "sh";
  c.is_bash = false;
  return c;
}

std::optional<fs::path> find_bash_in(const std::vector<fs::path>& fixed, const std::optional<std::string>& path_env) {
  for (const auto& candidate : fixed) {
    if (is_executable_file(candidate)) return candidate;
  }
  if (!path_env) return std::nullopt;
  // A path of "/usr/bin::bin:/opt/b" tries /usr/bin/bash and /opt/b/bash only. The last entry has
  // no colon after it and is still tried before the loop ends.
  std::string_view rest = *path_env;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      fs::path candidate = fs::path(std::string(entry)) / "bash";
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> find_bash() {
  return find_bash_in({fs::path(kFixedBashPath)}, platform::env_var("PATH"));
}

ShellChoice decide_shell(const std::optional<std::string>& force,
                         const std::function<std::optional<fs::path>()>& find) {
  // A value that is not valid UTF-8 is treated as if it were unset.
  if (force && is_valid_utf8(*force)) {
    const std::string wanted = to_lower_ascii(trim_ws(*force));
    if (wanted == "cmd" || wanted == "sh") return plain_shell_choice();
    // "bash" and every other value: bash when there is one.
  }
  if (auto bash = find()) return bash_shell_choice(*bash);
  return plain_shell_choice();
}

const ShellChoice& choose_shell() {
  static const ShellChoice choice = decide_shell(platform::env_var(kShellForceVar), [] { return find_bash(); });
  return choice;
}

}  // namespace velmo
