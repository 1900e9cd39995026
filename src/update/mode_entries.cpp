#include "update/mode_entries.h"

#include <cstdio>

namespace velmo {

std::optional<std::filesystem::path> state_path_arg(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--state") return std::filesystem::path(args[i + 1]);
  return std::nullopt;
}

int apply_update(const std::vector<std::string>& args) {
  auto state = state_path_arg(args);
  if (!state) return 2;
  std::fputs("更新器尚不可用\n", stderr);
  return 1;
}

int rollback_to_backup(const std::vector<std::string>& args) {
  auto state = state_path_arg(args);
  if (!state) return 2;
  std::fputs("回滚器尚不可用\n", stderr);
  return 1;
}

}  // namespace velmo
