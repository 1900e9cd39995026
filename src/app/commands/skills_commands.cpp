#include "app/commands/skills_commands.h"

#include "skills/discovery.h"

namespace velmo {

std::expected<Json, std::string> skills_dir_command() { return Json(skills_dir().string()); }

std::expected<Json, std::string> skills_open_dir_command(const platform::OpenerOptions& opener) {
  auto opened = platform::open_dir_with_shell(skills_dir(), opener);
  if (!opened) return std::unexpected(opened.error());
  return Json(nullptr);
}

}  // namespace velmo
