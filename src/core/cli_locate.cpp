/*
 * Looks for the coding CLI in fixed places relative to the executable's folder and derives the
 * flavour name from the result.
 */
#include "core/cli_locate.h"

#include <array>

#include "platform/process_info.h"

namespace velmo {

namespace fs = std::filesystem;

std::optional<fs::path> locate_bundled_cli(const std::optional<fs::path>& exe_dir) {
  fs::path dir;
  if (exe_dir) {
    dir = *exe_dir;
  } else {
    auto exe = platform::current_exe_path();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    dir = exe->parent_path();
  }
  constexpr std::array<const char*, 3> kCandidates{"claude", "claude-x86_64-unknown-linux-gnu",
                                                  "../../binaries/claude-x86_64-unknown-linux-gnu"};
  for (const char* c : kCandidates) {
    fs::path p = dir / c;
    std::error_code ec;
    // The link itself is examined, so even a dangling link counts as present; an entry that cannot
    // be examined is passed over.
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec) return p;
  }
  return std::nullopt;
}

bool cli_exe_present() {
  // Initialised once, so a CLI added or removed later goes unnoticed until restart.
  static const bool present = locate_bundled_cli().has_value();
  return present;
}

const char* app_flavor_name() { return cli_exe_present() ? "Velmo 原生" : "Velmo Diza"; }

}  // namespace velmo
