#include "cli/spawn.h"

namespace velmo {

std::expected<SpawnedCli, std::string> spawn_cli_piped(const platform::ChildCommand&) {
  return std::unexpected(std::string("input pipe not available yet"));
}

std::expected<SpawnedCli, std::string> spawn_cli_in_terminal(const platform::ChildCommand&, unsigned short, unsigned short) {
  return std::unexpected(std::string("创建终端失败：not available yet"));
}

}  // namespace velmo
